#pragma once
// One worker of the send-file pool: it serves the requests of its own queue one at a time and
// hands each outcome to the pool's result writer; while its queue is idle it lets the mappings
// of files nobody asks for any more go.
#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "distserver/upload/SendFileThreadPool.h"

namespace tarn {

class SendFileThreadPool::SendFileHandler : public SDThread {
public:
    SendFileHandler(SendFileThreadPool& pool, SDQueue<SendFileRequestEx>& queue)
        : m_pool(pool), m_queue(queue) {}

protected:
    void run() override;

private:
    SendFileThreadPool& m_pool;
    SDQueue<SendFileRequestEx>& m_queue;
};

}  // namespace tarn
