#pragma once
// Tells the cid-list servers (the publishing servers of the configuration) which files this
// server stopped offering, with DELFILES, so that they no longer send peers here for them.
// The exchange is blocking, so it runs on a worker thread of its own; the main thread only
// queues the files.
#include <cstdint>
#include <string>
#include <vector>

#include "admincommand/AdminCmdDeleteFiles.h"
#include "common/SDQueue.h"
#include "common/SDThread.h"

namespace tarn {

struct CidListServer {
    std::string ip;  // dotted IPv4 address
    int port = 0;
};

class DeletedFilesReporter : public SDThread {
public:
    static constexpr int kQueueCapacity = 1024;
    static constexpr int kPopWaitMs = 500;
    // Files per command: the largest entries (paths of 511 bytes) still fit the client buffer.
    static constexpr size_t kMaxFilesPerCommand = 64;
    // m_del_source of the files the admin port took out of the catalogue.
    static constexpr uint16_t kDelSourceAdmin = 1;

    // Servers with an empty address or a port outside 1..65535 are left out. `timeout_ms`
    // bounds the connect and each exchange.
    explicit DeletedFilesReporter(std::vector<CidListServer> servers = {}, int timeout_ms = 10000,
                                  int capacity = kQueueCapacity);

    // Start-up only, before start().
    void set_servers(std::vector<CidListServer> servers);

    // Queues a file; false when no server is configured, its path cannot be reported (512 bytes
    // or more) or the queue is full.
    bool add(const AdminDelFileEntry& entry);
    // Sends one DELFILES with these files to every server; true when each answered result 0.
    bool report(const std::vector<AdminDelFileEntry>& files, uint16_t source);

    const std::vector<CidListServer>& servers() const { return m_servers; }

protected:
    void run() override;
    void wake_for_stop() override { m_queue.release_consumers(); }

private:
    bool report_to(const CidListServer& server, const AdminCmdDeleteFiles& command);

    std::vector<CidListServer> m_servers;  // immutable after construction
    int m_timeout_ms;
    SDQueue<AdminDelFileEntry> m_queue;
};

}  // namespace tarn
