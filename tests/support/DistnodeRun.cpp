/*
 * Runs the distnode program from a prepared runtime tree and talks to it over raw TCP. DistnodeRun
 * writes logging, distfiles and distserver configuration into the tree and places shared files
 * under films/. It starts the binary through ProgramProcess, waits for its running line, reads its
 * session log and stops it with a signal. RawLink is a loopback client that sends bytes and
 * watches whether the server answers, keeps the link open or closes it.
 */
#include "support/DistnodeRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"

namespace tarn::test {

// A linear congruential step modulo 2^32 keeps only the top byte, because the low bits of such a
// generator repeat with short periods. Equal seeds give equal content.
std::string patterned_content(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

bool SharedFile::identify() {
    uint32_t len = 20, blocks = 0;
    struct stat st {};
    // calc_gcid takes len by pointer, so len is set back to 20 before calc_cid. A failed stat or a
    // non-zero result from either hash gives false.
    if (::stat(path.c_str(), &st) != 0 || FileUtil::calc_gcid(path, gcid, &len, &blocks) != 0) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    len = 20;
    return FileUtil::calc_cid(path, cid, &len) == 0;
}

DistnodeRun::DistnodeRun(const std::string& program)
    : m_tree(std::make_unique<RuntimeTree>(program)) {
    m_tree->write_console_logging("conf/log4c_distserver.properties");
    m_tree->write("conf/distfiles.conf", "distfiles.pub.active=1\n");
    m_tree->write("films/.keep", "");
}

DistnodeRun::~DistnodeRun() {
    stop();
}

const SharedFile& DistnodeRun::share(const std::string& relative, size_t size, uint32_t seed) {
    SharedFile f;
    f.content = patterned_content(size, seed);
    f.path = m_tree->write("films/" + relative, f.content);
    EXPECT_TRUE(f.identify()) << f.path;
    return add_shared(std::move(f));
}

const SharedFile* DistnodeRun::share_identified(const std::string& relative, uint64_t size,
                                                uint32_t tag) {
    SharedFile f;
    f.path = m_tree->write("films/" + relative, "");
    f.size = size;
    const int fd = ::open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    // If opening or sizing fails, nullptr is returned; the empty file stays in films/ but is not
    // added to the run's list.
    if (!sized) {
        return nullptr;
    }
    // The identifiers come from tag: tag 1 gives CID 01 00 00 00 followed by sixteen 0xC1 bytes,
    // and GCID FE FF FF FF, its bitwise complement, followed by sixteen 0x6C bytes.
    for (int i = 0; i < 4; ++i) {
        f.cid[i] = static_cast<uint8_t>(tag >> (8 * i));
        f.gcid[i] = static_cast<uint8_t>(~tag >> (8 * i));
    }
    std::memset(f.cid + 4, 0xC1, 16);
    std::memset(f.gcid + 4, 0x6C, 16);
    // The .xcid layout: magic, block count, CID, GCID, the BCIDs, file size, a zero word.
    std::string xcid;
    auto put = [&xcid](uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            xcid.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The layout is 4 + 4 + 20 + 20 + 20 + 8 + 4 = 80 bytes; a block count of one means one
    // 20-byte BCID, all 0x0B.
    put(FileUtil::kXcidMagic, 4);
    put(1, 4);
    xcid.append(reinterpret_cast<const char*>(f.cid), 20);
    xcid.append(reinterpret_cast<const char*>(f.gcid), 20);
    xcid.append(20, '\x0B');
    put(size, 8);
    put(0, 4);
    m_tree->write("sysfile/" + FileUtil::side_file_path("", f.path, ".xcid"), xcid);
    m_tree->write("sysfile/" + FileUtil::side_file_path("", f.path, ".idx"),
                  "## DO NOT MODIFY THIS FILE!!\nCID=" + hex_encode(f.cid, 20) +
                      "\nGCID=" + hex_encode(f.gcid, 20) + "\n");
    return &add_shared(std::move(f));
}

const SharedFile& DistnodeRun::add_shared(SharedFile file) {
    // Each file sits behind its own unique_ptr, so references handed out earlier survive the
    // vector growing.
    m_files.push_back(std::make_unique<SharedFile>(std::move(file)));
    return *m_files.back();
}

void DistnodeRun::write_config(const std::string& extra) {
    // The first occurrence of a key wins: the test's own keys go first.
    const std::string own = extra.empty() || extra.back() == '\n' ? extra : extra + "\n";
    m_tree->write("conf/distserver.conf",
                  own + "distserver.upload.server.port=" + std::to_string(kRunUploadPort) +
                      "\ndistserver.admin.server.port=" + std::to_string(kRunAdminPort) +
                      "\ndistserver.seedfile.dir.list=" + m_tree->path("films") +
                      "\ndistserver.load.only.media.file=0\n");
}

std::unique_ptr<ProgramProcess> DistnodeRun::spawn(const Launch& how) {
    // The command is how.under, then the binary, then how.args. The variables from how come after
    // the fixed ones, and each run gets its own path, distnode-1, distnode-2 and so on, counted by
    // m_runs.
    std::vector<std::string> command = how.under;
    command.push_back(m_tree->binary());
    command.insert(command.end(), how.args.begin(), how.args.end());
    // The fake service manager keeps its state in the tree, and the program runs in the
    // foreground, not as a service the manager started.
    ProgramProcess::Env env{{"TARN_SCM_DIR", m_tree->path("scm")}, {"TARN_SCM_SERVICE", ""}};
    env.insert(env.end(), how.env.begin(), how.env.end());
    auto process = std::make_unique<ProgramProcess>();
    if (!process->start(command.front(), {command.begin() + 1, command.end()}, m_tree->root(), env,
                        m_tree->path("distnode-" + std::to_string(++m_runs)))) {
        return nullptr;
    }
    return process;
}

bool DistnodeRun::launch_as_is(const Launch& how) {
    m_node = spawn(how);
    return m_node != nullptr;
}

bool DistnodeRun::launch(const std::string& extra_config, const Launch& how) {
    write_config(extra_config);
    return launch_as_is(how);
}

bool DistnodeRun::wait_running(std::string& why, std::chrono::milliseconds timeout) {
    if (!m_node) {
        why = "cannot start " + m_tree->binary();
        return false;
    }
    if (!m_node->wait_for_output(kRunningLine, timeout)) {
        why = m_node->stdout_text() + m_node->stderr_text();
        return false;
    }
    return true;
}

bool DistnodeRun::start(const std::string& extra_config, std::string& why, const Launch& how) {
    // The launch result can be dropped, because with no process wait_running reports that the
    // binary cannot start.
    launch(extra_config, how);
    return wait_running(why);
}

// Returns -1 when there is no process or it does not exit in time. A process that has already
// exited is not signalled, and its exit code is returned.
int DistnodeRun::stop(std::chrono::milliseconds timeout, int sig) {
    if (!m_node) {
        return -1;
    }
    if (m_node->running()) {
        m_node->signal(sig);
    }
    return m_node->wait_exit(timeout) ? m_node->exit_code() : -1;
}

std::string DistnodeRun::session_log() const {
    // The root and its '/' are cut off because read takes a path relative to the tree.
    return m_tree->read(session_log_path().substr(m_tree->root().size() + 1));
}

std::string DistnodeRun::session_log_path() const {
    const time_t now = std::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    char name[64];
    // The name uses the current local date and half day: hour 9 gives 9 / 12 + 1 = 1 and hour 14
    // gives 2. A wait across noon or midnight therefore reads a different file.
    std::snprintf(name, sizeof name, "sessionlog/p2p.log.%04d%02d%02d.%d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour / 12 + 1);
    return m_tree->path(name);
}

std::string DistnodeRun::wait_session_lines(size_t lines, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The log is reread every 50 ms until it has at least `lines` newlines or the time runs out;
    // the last text read is returned in either case.
    std::string text = session_log();
    while (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = session_log();
    }
    return text;
}

RawLink::RawLink(uint16_t port, int rcvbuf) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The receive buffer is set before connect so it governs the connection from its start. A
    // failed connect leaves m_connected false and does not throw.
    if (rcvbuf > 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawLink::~RawLink() {
    ::close(m_fd);
}

bool RawLink::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Partial sends are continued and EINTR is retried. MSG_NOSIGNAL makes a closed peer give
        // an error instead of raising SIGPIPE.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string RawLink::receive(size_t max, int timeout_ms) {
    pollfd p{m_fd, POLLIN, 0};
    // Timeout, end of stream and errors all give an empty string, so callers cannot tell them
    // apart.
    if (::poll(&p, 1, timeout_ms) != 1) {
        return {};
    }
    std::string buf(max, '\0');
    const ssize_t n = ::recv(m_fd, buf.data(), max, 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

bool RawLink::closed_by_server(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    // Arriving data is read and discarded until end of stream or a reset. The time left is
    // recomputed on each turn and never goes below zero.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1) {
            return false;
        }
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return false;
        }
    }
}

bool RawLink::ended_without_answer(int timeout_ms) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
        return false;
    }
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    // A received byte counts as an answer and gives false; only end of stream or a reset gives
    // true.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool RawLink::still_open(int timeout_ms) {
    pollfd p{m_fd, POLLIN, 0};
    // Readable data and a close both make poll report, so true means nothing happened within the
    // timeout.
    return ::poll(&p, 1, timeout_ms) == 0;
}

void RawLink::reset() {
    // Linger on with a zero time makes close send a reset instead of a normal shutdown. m_fd
    // becomes -1, so the destructor's close fails with EBADF rather than closing a reused
    // descriptor.
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(m_fd);
    m_fd = -1;
}

}  // namespace tarn::test
