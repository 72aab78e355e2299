// CPU time of the send-file worker's own work for one REQUEST of 1 MiB from a film in the page
// cache, by packet size: the envelopes, the gathered sends and the copy into the socket, on
// the worker's thread. The peer's side (a thread that drains the socket) is not counted. With
// 4 KiB packets a REQUEST is 256 envelopes and 512 pieces of a gather, so this shows what the
// per-packet work costs beside the copy, which is the same for every packet size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/AppClock.h"
#include "common/Logging.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/UploadSettings.h"

namespace tarn {
namespace {

constexpr uint64_t kFilmBytes = 64ull << 20;
constexpr uint32_t kRequestBytes = 1 << 20;

// A 64 MiB film under <tmp>/send-packets.XXXXXX/, read once so that it sits in the page cache.
struct Film {
    std::string root;
    std::string path;

    Film() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/send-packets.XXXXXX";
        root = ::mkdtemp(templ.data());
        path = root + "/film.rmvb";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string block(1 << 20, '\0');
        for (uint64_t i = 0; i < kFilmBytes >> 20; ++i) {
            for (size_t j = 0; j < block.size(); j += 4096)
                block[j] = static_cast<char>(i + j);
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        ::close(fd);
    }
    ~Film() { std::filesystem::remove_all(root); }
};

double thread_user_ns() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) * 1e9 +
           static_cast<double>(usage.ru_utime.tv_usec) * 1e3;
}

void BM_SendRequest(benchmark::State& state) {
    static Film film;
    AppClock clock;
    UploadSettings settings;
    settings.sendfile_threads = 1;
    SendFileThreadPool pool(
        settings, [](const SendFileResult&) {}, clock);
    const int file = ::open(film.path.c_str(), O_RDONLY | O_CLOEXEC);
    int fds[2];
    if (file < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    const int buffer = 4 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    std::atomic<bool> done{false};
    std::thread peer([&] {
        std::vector<char> sink(1 << 20);
        while (!done.load()) {
            pollfd p{fds[1], POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(fds[1], sink.data(), sink.size(), 0) <= 0)
                return;
        }
    });
    const uint64_t connection = pool.socket_owners().claim(fds[0]);
    uint64_t offset = 0;
    const double user_before = thread_user_ns();
    for (auto _ : state) {
        SendFileRequestEx r;
        r.m_socket = fds[0];
        r.m_file_handle = file;
        r.m_file_size = kFilmBytes;
        r.m_cmd_id = 106;
        r.m_version = 54;
        r.m_offset = offset;
        r.m_length = kRequestBytes;
        r.m_max_packet_size = static_cast<uint32_t>(state.range(0));
        r.m_connection = connection;
        r.m_enqueue_time = static_cast<uint64_t>(clock.steady_seconds());
        for (;;) {
            const SendFileResult res = pool.do_sendfile(r);
            if (res.m_result == 1)
                break;
            if (res.m_result < 0)
                std::abort();
            pollfd p{fds[0], POLLOUT, 0};
            ::poll(&p, 1, 1000);
        }
        offset = (offset + kRequestBytes) % kFilmBytes;
    }
    // The part spent in distnode's own code (envelopes, the gather's pieces), apart from the
    // kernel's.
    state.counters["user_ns"] =
        benchmark::Counter(thread_user_ns() - user_before, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRequestBytes);
    done = true;
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(file);
}
BENCHMARK(BM_SendRequest)->Arg(4096)->Arg(65536)->Arg(1 << 20);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
    tarn::init_console_logging(log4cplus::WARN_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
