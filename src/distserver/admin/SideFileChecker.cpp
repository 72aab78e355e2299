/*
 * Runs the MD5 side-file check away from the event loop. check() records the caller's callback in
 * the shared Waiting map and queues the subject for the Worker thread. The worker runs
 * side_file_check and posts the outcome back to the loop through IOEventServer::post. There
 * deliver() takes and calls every callback waiting for that subject, so requests for one subject
 * share one computation. The worker holds Waiting only weakly, and the destructor stops and joins
 * the worker before Waiting is destroyed.
 */
#include "distserver/admin/SideFileChecker.h"

#include <cstring>
#include <exception>

#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/event/IOEventServer.h"
#include "hashing/Hash.h"

TARN_CLASS_LOGGER(SideFileChecker)

namespace tarn {

// Runs the checks one after another and posts each outcome to the loop.
class SideFileChecker::Worker : public SDThread {
public:
    Worker(IOEventServer& server, std::weak_ptr<Waiting> waiting)
        : m_server(server), m_waiting(std::move(waiting)), m_queue(kQueueCapacity) {}

    bool add(const Subject& subject) { return m_queue.push(subject, -1); }
    // Ends the wait for a subject at once; the thread then sees its stop.
    void wake() { m_queue.push(Subject(), -1); }

protected:
    void run() override {
        for (;;) {
            Subject subject;
            // The bounded wait lets an idle worker notice a stop within kPopWaitMs.
            if (!m_queue.pop(subject, kPopWaitMs)) {
                if (wait_stop(0))
                    break;
                continue;
            }
            // This also drops the empty Subject that wake() pushes, which would otherwise be
            // checked and posted.
            if (stop_requested())
                break;
            bool holds = false;
            try {
                // The stop predicate lets the destructor cut a long hash short; a stopped or
                // throwing check posts false.
                holds = side_file_check(subject, [this] { return stop_requested(); });
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger(),
                                "side-file check of '" << subject.path << "' failed: " << e.what());
            }
            // The outcome is posted even when the check failed, so the waiting callbacks always
            // hear back. The weak pointer makes the posted call do nothing once the checker is
            // gone.
            m_server.post([waiting = m_waiting, subject = std::move(subject), holds] {
                if (auto alive = waiting.lock())
                    deliver(*alive, subject, holds);
            });
        }
    }

private:
    IOEventServer& m_server;  // outlives the checker, which joins this thread
    const std::weak_ptr<Waiting> m_waiting;
    SDQueue<Subject> m_queue;
};

// m_waiting is declared before m_worker, so it exists when the worker takes its weak pointer.
SideFileChecker::SideFileChecker(IOEventServer& server)
    : m_waiting(std::make_shared<Waiting>()),
      m_worker(std::make_unique<Worker>(server, m_waiting)) {
    if (!m_worker->start()) {
        LOG4CPLUS_WARN(logger(), "the side-file check thread did not start.");
        // Without a worker every check() returns false, so no callback is left waiting.
        m_worker.reset();
    }
}

SideFileChecker::~SideFileChecker() {
    if (m_worker) {
        m_worker->request_stop();
        // The wake entry makes a waiting pop return at once instead of after up to kPopWaitMs;
        // join then waits for a running hash to notice the stop.
        m_worker->wake();
        m_worker->join();
    }
}

bool SideFileChecker::check(const Subject& subject, Done done) {
    const std::string& path = subject.path;
    auto running = m_waiting->find(subject);
    // A check of the same path and side path is already queued or running: only the callback is
    // added, with no second hash.
    if (running != m_waiting->end()) {
        LOG4CPLUS_INFO(logger(), "side-file check of '" << path << "' is running already, shared.");
        running->second.push_back(std::move(done));
        return true;
    }
    if (!m_worker) {
        LOG4CPLUS_WARN(logger(), "side-file checks cannot run: no worker.");
        return false;
    }
    if (!m_worker->add(subject)) {
        LOG4CPLUS_WARN(logger(), "side-file check of '" << path << "' refused: " << kQueueCapacity
                                                        << " checks are waiting.");
        return false;
    }
    (*m_waiting)[subject].push_back(std::move(done));
    return true;
}

void SideFileChecker::deliver(Waiting& waiting, const Subject& subject, bool holds) {
    auto it = waiting.find(subject);
    // With no entry, nothing asked for this subject and the outcome is dropped.
    if (it == waiting.end())
        return;
    // Taken out first: a callback may start a new check of the same path.
    std::vector<Done> done = std::move(it->second);
    waiting.erase(it);
    for (Done& d : done)
        d(holds);
}

bool SideFileChecker::side_file_check(const Subject& subject,
                                      const std::function<bool()>& stopped) {
    const std::string& path = subject.path;
    const std::string md5_path = FileUtil::md5_file_path(subject.side_path);
    // Any missing file, or an existing '.xcid' file, means the check does not hold, and the file
    // is not read.
    if (!file_exists(path) || !file_exists(md5_path) || file_exists(subject.side_path + ".xcid"))
        return false;
    // The digest the ".md5" file gives is read first: without one, the file need not be read.
    char text[33];
    uint8_t stored[kMd5Size];
    // 32 hex characters plus a terminator; only the first 32 are decoded into the stored digest.
    if (!FileUtil::read_md5sum_file(md5_path, text, sizeof text) ||
        !hex_decode(std::string(text, 32), stored, sizeof stored)) {
        return false;
    }
    LOG4CPLUS_INFO(logger(), "side-file check of '" << path << "': computing its MD5.");
    uint8_t digest[kMd5Size];
    uint32_t digest_len = sizeof digest;
    // False when the read fails or `stopped` ended it; either way the check does not hold.
    if (!FileUtil::calc_md5sum(path, digest, &digest_len, stopped))
        return false;
    // The check holds when the digests differ, so a true outcome reports a file that no longer
    // matches its '.md5'.
    return std::memcmp(digest, stored, sizeof digest) != 0;
}

}  // namespace tarn
