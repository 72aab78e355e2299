#pragma once
// The side-file check of QUERYLIST (status 4) reads the whole file for its MD5, which takes
// minutes for a large film. It runs on a worker thread of its own, so that the event loop goes
// on serving peers, timers and the other admin clients meanwhile; each outcome comes back to the
// main thread through an event descriptor the loop watches. Requests for a path whose check is
// still running share that check.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "common/UniqueFd.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class SideFileChecker : public DefaultEventCallBack {
public:
    static constexpr int kQueueCapacity = 64;
    // How long the worker waits for a path before it looks at its stop event.
    static constexpr int kPopWaitMs = 500;

    // Called on the main thread with the outcome of one check.
    using Done = std::function<void(bool holds)>;

    // The worker starts at once; the event descriptor joins the loop with the first check.
    explicit SideFileChecker(IOEventServer& server);
    // Stops the worker at its next chunk and waits for it; outcomes not delivered yet are lost.
    ~SideFileChecker() override;
    SideFileChecker(const SideFileChecker&) = delete;
    SideFileChecker& operator=(const SideFileChecker&) = delete;

    // What one check looks at: the file, read for its MD5, and the path its side files are
    // beside (the file as named, which may be a link to it).
    struct Subject {
        std::string path;
        std::string side_path;
        bool operator<(const Subject& other) const {
            return std::tie(path, side_path) < std::tie(other.path, other.side_path);
        }
    };

    // Main thread: checks `subject` and calls `done` with the outcome once it is known, on a
    // later turn of the loop. False when the check cannot be run (no event descriptor, a full
    // queue); `done` is then never called.
    bool check(const Subject& subject, Done done);
    // Paths whose check has not reported yet.
    size_t checks_running() const { return m_waiting.size(); }

    // The worker reported: hands each outcome to the requests that wait for it.
    int handle_read(int fd, event_info* info) override;

    // The check itself: the file exists with a ".md5" file and without a ".xcid" file beside
    // its side path, and its MD5 differs from the one the first non-empty line of the ".md5"
    // file gives. `stopped` is asked between chunks of the file; a check it ends does not hold.
    static bool side_file_check(const Subject& subject, const std::function<bool()>& stopped);

private:
    class Worker;

    bool join_loop();

    IOEventServer& m_server;
    UniqueFd m_wake;  // eventfd: written by the worker, read on the main thread
    bool m_registered = false;
    std::map<Subject, std::vector<Done>> m_waiting;  // main thread only
    std::unique_ptr<Worker> m_worker;
};

}  // namespace tarn
