// How the send-file workers' way of taking a film's bytes fares when the film is not in the
// page cache and the page cache is capped: THREADS threads (the workers) take the same
// requests as `distpeer library` (same films by popularity, same aligned ranges, same seed) and
// copy each range out of the page cache in one of these ways:
//   map       from a shared read-only mapping of the film, as the workers send it: every page
//             not resident faults in, with the kernel's read-around for mappings
//   random    the same with madvise(MADV_RANDOM) over each mapping: no read-around, each fault
//             reads what it needs
//   willneed  the same, after madvise(MADV_WILLNEED) over the range (one read-ahead of all of it)
//   dontneed  as willneed, then madvise(MADV_DONTNEED) over the range once copied, so that the
//             pages leave the process's page tables and reclaim need not unmap them
//   read      pread(2) into a buffer (read-ahead sized to the request, nothing mapped)
// The copy goes to a buffer here, not into a socket; the faults and the read-ahead are those of
// the send path. Prints the throughput, the requests' latency p50 / p99, the threads' CPU time,
// the process's page faults and the bytes it had read from storage (/proc/self/io read_bytes)
// against those copied. Run it inside a memory cgroup with the page cache dropped, as
// bench/library_vs_nginx.sh does for the servers:
//   bench_LibraryReadBench MODE THREADS REQUEST_BYTES TOTAL_MIB FILM...
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distpeer/LibraryLoad.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Film {
    int fd = -1;
    uint64_t size = 0;
    const uint8_t* data = nullptr;
};

double thread_cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(
            stderr,
            "usage: %s map|random|willneed|dontneed|read THREADS REQUEST_BYTES TOTAL_MIB FILM...\n",
            argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const int threads = std::atoi(argv[2]);
    const uint64_t request = std::strtoull(argv[3], nullptr, 10);
    const uint64_t total = std::strtoull(argv[4], nullptr, 10) << 20;
    if ((mode != "map" && mode != "random" && mode != "willneed" && mode != "dontneed" &&
         mode != "read") ||
        threads < 1 || request == 0 || request % 4096 != 0) {
        std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
        return 2;
    }
    std::vector<Film> films;
    std::vector<uint64_t> sizes;
    for (int i = 5; i < argc; ++i) {
        Film f;
        struct stat st {};
        f.fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || st.st_size == 0) {
            std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[i]);
            return 1;
        }
        f.size = static_cast<uint64_t>(st.st_size);
        void* p = ::mmap(nullptr, f.size, PROT_READ, MAP_SHARED, f.fd, 0);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "%s: cannot map %s\n", argv[0], argv[i]);
            return 1;
        }
        f.data = static_cast<const uint8_t*>(p);
        if (mode == "random") {
            ::madvise(p, f.size, MADV_RANDOM);
        }
        films.push_back(f);
        sizes.push_back(f.size);
    }
    const tarn::peer::LibraryWorkload workload(sizes, request, 1.0);
    const uint64_t per_thread = total / request / static_cast<uint64_t>(threads);

    std::mutex lock;  // guards the three below
    std::vector<double> latencies_ms;
    double cpu = 0;
    uint64_t bytes = 0;
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto rng = tarn::peer::LibraryWorkload::peer_rng(1, t);
            std::unique_ptr<uint8_t[]> buffer(new uint8_t[request]);
            std::vector<double> mine;
            uint64_t copied = 0;
            for (uint64_t i = 0; i < per_thread; ++i) {
                const size_t which = workload.pick_film(rng);
                const tarn::peer::Range r = workload.pick_range(which, rng);
                const Film& f = films[which];
                const auto begin = Clock::now();
                uint8_t* range = const_cast<uint8_t*>(f.data) + r.offset;
                if (mode == "read") {
                    if (::pread(f.fd, buffer.get(), r.length, static_cast<off_t>(r.offset)) !=
                        static_cast<ssize_t>(r.length)) {
                        std::perror("pread");
                        std::exit(1);
                    }
                } else {
                    if (mode == "willneed" || mode == "dontneed") {
                        ::madvise(range, r.length, MADV_WILLNEED);
                    }
                    std::memcpy(buffer.get(), range, r.length);
                    if (mode == "dontneed") {
                        ::madvise(range, r.length, MADV_DONTNEED);
                    }
                }
                copied += r.length;
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            }
            const double used = thread_cpu_seconds();
            std::lock_guard<std::mutex> g(lock);
            latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
            cpu += used;
            bytes += copied;
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    const auto quantile = [&](double q) {
        if (latencies_ms.empty()) {
            return 0.0;
        }
        const size_t rank = static_cast<size_t>(q * static_cast<double>(latencies_ms.size()));
        return latencies_ms[std::min(rank, latencies_ms.size() - 1)];
    };
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    unsigned long long read_bytes = 0;
    if (FILE* io = std::fopen("/proc/self/io", "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, io) != nullptr) {
            std::sscanf(line, "read_bytes: %llu", &read_bytes);
        }
        std::fclose(io);
    }
    std::printf(
        "%s threads=%d request=%llu bytes=%llu seconds=%.2f %.1f MiB/s p50=%.1f ms p99=%.1f ms "
        "cpu=%.2f s major_faults=%ld minor_faults=%ld read_from_storage=%.2f x\n",
        mode.c_str(), threads, static_cast<unsigned long long>(request),
        static_cast<unsigned long long>(bytes), seconds, bytes / 1048576.0 / seconds, quantile(0.5),
        quantile(0.99), cpu, usage.ru_majflt, usage.ru_minflt,
        bytes > 0 ? static_cast<double>(read_bytes) / static_cast<double>(bytes) : 0.0);
    return 0;
}
