/*
 * Runs side-file checks on a worker thread and hands each outcome to callbacks on the main thread;
 * a check holds when a file's MD5 differs from the one its ".md5" file gives. check() queues a
 * subject to the Worker, and a second request for the same subject joins the check already pending
 * instead of queuing another. The Worker records each outcome and writes to an eventfd that is
 * registered with the event server on the first check. handle_read then collects every outcome and
 * runs the waiting callbacks. The destructor stops and joins the worker before it unregisters the
 * descriptor.
 */
#include "admin/SideFileChecker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/Hash.h"
#include "common/Logging.h"
#include "common/Utility.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(SideFileChecker)

namespace tarn {

// Runs the checks one after another and keeps their outcomes until the main thread takes them.
class SideFileChecker::Worker : public SDThread {
public:
    explicit Worker(int wake_fd) : m_wake_fd(wake_fd), m_queue(kQueueCapacity) {}

    bool add(const Subject& subject) { return m_queue.push(subject, -1); }
    // Ends the wait for a subject at once; the thread then sees its stop.
    void wake() { m_queue.push(Subject(), -1); }

    std::vector<std::pair<Subject, bool>> take_outcomes() {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_outcomes, {});
    }

protected:
    void run() override {
        for (;;) {
            Subject subject;
            // The pop times out after kPopWaitMs, so the thread can test for a stop even while no
            // subject arrives.
            if (!m_queue.pop(subject, kPopWaitMs)) {
                if (wait_stop(0))
                    break;
                continue;
            }
            // Tested after each pop, so the empty subject pushed by wake() ends the loop instead
            // of being checked.
            if (stop_requested())
                break;
            bool holds = false;
            try {
                // A check that throws is logged and recorded as not holding, so its callbacks
                // still run.
                holds = side_file_check(subject, [this] { return stop_requested(); });
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(logger(),
                                "side-file check of '" << subject.path << "' failed: " << e.what());
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_outcomes.emplace_back(subject, holds);
            }
            const uint64_t one = 1;
            // The eventfd counter adds up, so several outcomes written before the main thread
            // reads give a single wake-up, and take_outcomes then returns all of them.
            if (::write(m_wake_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
                LOG4CPLUS_WARN(logger(), "side-file check of '" << subject.path
                                                                << "' cannot wake the main thread, "
                                                                   "errno="
                                                                << errno);
            }
        }
    }

private:
    const int m_wake_fd;  // owned by the checker, which joins this thread before closing it
    SDQueue<Subject> m_queue;
    std::mutex m_lock;                                 // guards m_outcomes
    std::vector<std::pair<Subject, bool>> m_outcomes;  // subject, whether the check holds
};

SideFileChecker::SideFileChecker(IOEventServer& server)
    : m_server(server), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    set_event_server(&server);
    // Without an eventfd no worker is started, and join_loop then refuses every check.
    if (!m_wake) {
        LOG4CPLUS_WARN(logger(), "no event descriptor for side-file checks, errno=" << errno);
        return;
    }
    m_worker = std::make_unique<Worker>(m_wake.get());
    if (!m_worker->start()) {
        LOG4CPLUS_WARN(logger(), "the side-file check thread did not start.");
        m_worker.reset();
    }
}

SideFileChecker::~SideFileChecker() {
    if (m_worker) {
        // wake() makes the pending pop return at once instead of after its timeout; the thread is
        // joined before the descriptor it writes to is unregistered.
        m_worker->request_stop();
        m_worker->wake();
        m_worker->join();
    }
    if (m_registered)
        m_server.notify_fd_closed(m_wake.get());
}

bool SideFileChecker::join_loop() {
    if (m_registered)
        return true;
    event_info info;
    info.callback = this;
    // EV_PERSIST keeps the descriptor registered after each wake-up.
    if (!m_worker || !m_server.add_event(m_wake.get(), EV_READ | EV_PERSIST, &info)) {
        LOG4CPLUS_WARN(logger(), "side-file checks cannot run: no worker or no event descriptor.");
        return false;
    }
    m_registered = true;
    return true;
}

bool SideFileChecker::check(const Subject& subject, Done done) {
    const std::string& path = subject.path;
    auto running = m_waiting.find(subject);
    if (running != m_waiting.end()) {
        LOG4CPLUS_INFO(logger(), "side-file check of '" << path << "' is running already, shared.");
        running->second.push_back(std::move(done));
        return true;
    }
    if (!join_loop())
        return false;
    // When the queue refuses, done is not kept, and false tells the caller that no callback will
    // come.
    if (!m_worker->add(subject)) {
        LOG4CPLUS_WARN(logger(), "side-file check of '" << path << "' refused: " << kQueueCapacity
                                                        << " checks are waiting.");
        return false;
    }
    m_waiting[subject].push_back(std::move(done));
    return true;
}

int SideFileChecker::handle_read(int fd, event_info*) {
    uint64_t count = 0;
    // Reading resets the eventfd counter, so the descriptor stops being readable; only EINTR is
    // retried.
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (const auto& [subject, holds] : m_worker->take_outcomes()) {
        auto it = m_waiting.find(subject);
        // An outcome that no callback is waiting for is dropped.
        if (it == m_waiting.end())
            continue;
        // Taken out first: a callback may start a new check of the same path.
        std::vector<Done> waiting = std::move(it->second);
        m_waiting.erase(it);
        for (Done& done : waiting)
            done(holds);
    }
    return 0;
}

bool SideFileChecker::side_file_check(const Subject& subject,
                                      const std::function<bool()>& stopped) {
    const std::string& path = subject.path;
    const std::string md5_path = FileUtil::md5_file_path(subject.side_path);
    if (!file_exists(path) || !file_exists(md5_path) || file_exists(subject.side_path + ".xcid"))
        return false;
    // The digest the ".md5" file gives is read first: without one, the file need not be read.
    char text[33];
    uint8_t stored[kMd5Size];
    if (!FileUtil::read_md5sum_file(md5_path, text, sizeof text) ||
        !hex_decode(std::string(text, 32), stored, sizeof stored)) {
        return false;
    }
    LOG4CPLUS_INFO(logger(), "side-file check of '" << path << "': computing its MD5.");
    uint8_t digest[kMd5Size];
    uint32_t digest_len = sizeof digest;
    // stopped is passed so the hash can see a shutdown request; any false return means the check
    // does not hold.
    if (!FileUtil::calc_md5sum(path, digest, &digest_len, stopped))
        return false;
    // Holds only when the computed digest differs from the stored one.
    return std::memcmp(digest, stored, sizeof digest) != 0;
}

}  // namespace tarn
