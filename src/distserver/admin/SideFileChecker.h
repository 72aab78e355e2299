#pragma once
// The side-file check of QUERYLIST (status 4) reads the whole file for its MD5, which takes
// minutes for a large film. It runs on a worker thread of its own, so that the event loop goes
// on serving peers, timers and the other admin clients meanwhile; each outcome is posted back
// to the loop's thread. Requests for a path whose check is still running share that check.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tarn {

class IOEventServer;

class SideFileChecker {
public:
    static constexpr int kQueueCapacity = 64;
    // How long the worker waits for a path before it looks at its stop event.
    static constexpr int kPopWaitMs = 500;

    // Called on the main thread with the outcome of one check.
    using Done = std::function<void(bool holds)>;

    // The worker starts at once and posts each outcome to `server`.
    explicit SideFileChecker(IOEventServer& server);
    // Stops the worker at its next chunk and waits for it; outcomes not delivered yet are lost.
    ~SideFileChecker();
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
    // later turn of the loop. False when the check cannot be run (no worker, a full queue);
    // `done` is then never called.
    bool check(const Subject& subject, Done done);
    // Paths whose check has not reported yet.
    size_t checks_running() const { return m_waiting->size(); }

    // The check itself: the file exists with a ".md5" file and without a ".xcid" file beside
    // its side path, and its MD5 differs from the one the first non-empty line of the ".md5"
    // file gives. `stopped` is asked between chunks of the file; a check it ends does not hold.
    static bool side_file_check(const Subject& subject, const std::function<bool()>& stopped);

private:
    class Worker;
    // The requests waiting for each check. Main thread only; the outcomes the worker posts
    // hold it weakly, so that one arriving after the checker went finds nobody to tell.
    using Waiting = std::map<Subject, std::vector<Done>>;

    static void deliver(Waiting& waiting, const Subject& subject, bool holds);

    std::shared_ptr<Waiting> m_waiting;
    std::unique_ptr<Worker> m_worker;
};

}  // namespace tarn
