/*
 * Sets up the pool that sends files off the main thread. The constructor reads a queue capacity
 * and two send switches from the configuration and keeps the result writer and clock it is given.
 * One process-wide instance is built from the application configuration on first use.
 */
#include "distserver/SendFileThreadPool.h"

#include "common/ConfigReader.h"
#include "common/SDThread.h"
#include "distserver/DistServerApp.h"

namespace tarn {

class SendFileThreadPool::SendFileHandler : public SDThread {
protected:
    void run() override {}
};

SendFileThreadPool::SendFileThreadPool(const ConfigReader& config, ResultWriter writer,
                                       std::function<uint64_t()> clock)
    : m_writer(std::move(writer)), m_clock(std::move(clock)) {
    // Defaults to 4000 when the key is absent; no lower bound is applied here.
    m_queue_capacity = config.get_int("distserver.upload.policy.max.connections", 4000);
    // Any non-zero value turns the pre-send check on, whereas sendfile mode needs exactly 1. A
    // value of 2 therefore enables the check but not sendfile.
    m_check_file_before_send = config.get_int("distserver.checkfile.beforesend", 0) != 0;
    m_send_by_sendfile = config.get_int("distserver.upload.policy.send.by.sendfile", 0) == 1;
}

SendFileThreadPool::~SendFileThreadPool() = default;

SendFileThreadPool& SendFileThreadPool::get_instance() {
    // A function-local static object: built on the first call and destroyed at process exit.
    static SendFileThreadPool instance(DistServerApp::get_instance().config());
    return instance;
}

void SendFileThreadPool::start() {}
void SendFileThreadPool::stop() {}
bool SendFileThreadPool::add_request(SendFileRequestEx) {
    return false;
}
std::string SendFileThreadPool::status_line() {
    return "[sendfile]";
}
int SendFileThreadPool::queue_of(uint64_t) const {
    return -1;
}
SendFileResult SendFileThreadPool::do_sendfile(SendFileRequestEx&) {
    return SendFileResult();
}

}  // namespace tarn
