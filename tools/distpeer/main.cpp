// distpeer: a peer of the upload port from the command line.
//
//   distpeer get HOST:PORT ID SIZE -o FILE [--xcid PATH] [options]
//   distpeer load HOST:PORT ID SIZE [--peers N] [--rounds R] [options]
//   distpeer http-load HOST:PORT URL-PATH SIZE [--peers N] [--rounds R] [--packet B] [--pipeline K]
//   distpeer hold HOST:PORT ID SIZE [--peers N] [--seconds S] [--window K]
//                 [--source A.B.C.D [--sources N]] [options]
//   distpeer library HOST:PORT FILM-LIST [--http] [--peers N] [--requests R] [--session K]
//                    [--skew S] [--seed X] [options]
//
// ID is the file's GCID in hex (its CID with --p2p40). Options: --p2p40, --tmp-protocol,
// --version N, --client-version N, --peer-id ID, --packet BYTES, --pipeline K, --timeout-ms MS,
// --max-packet BYTES (the REQUESTRESP packet size asked for; 0 leaves it to the server),
// --verify FILE (get, load: every piece must equal the same bytes of FILE).
// hold keeps its peers idle for S seconds, or until it receives SIGUSR1.
// library: every peer asks R ranges of --packet bytes (aligned) of films of FILM-LIST ("GCID SIZE
// URL-PATH" a line), K a connection, each film chosen with weight 1 / rank^S (seeded with X), over
// the peer protocol or with --http as range requests; it prints the throughput and the
// requests' latency quantiles.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Text.h"
#include "distpeer/IdlePeers.h"
#include "distpeer/LibraryLoad.h"
#include "distpeer/LoadRunner.h"
#include "distpeer/PeerConnection.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/FileUtil.h"
#include "hashing/Hash.h"

using namespace tarn;
using namespace tarn::peer;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: distpeer get HOST:PORT ID SIZE -o FILE [--xcid PATH] [options]\n"
                 "       distpeer load HOST:PORT ID SIZE [--peers N] [--rounds R] [options]\n"
                 "       distpeer http-load HOST:PORT URL-PATH SIZE [--peers N] [--rounds R]\n"
                 "                [--packet BYTES] [--pipeline K]\n"
                 "       distpeer hold HOST:PORT ID SIZE [--peers N] [--seconds S] [--window K]\n"
                 "                [--source A.B.C.D [--sources N]] [options]\n"
                 "       distpeer library HOST:PORT FILM-LIST [--http] [--peers N] [--requests R]\n"
                 "                [--session K] [--skew S] [--seed X] [options]\n"
                 "ID is the GCID in hex (the CID with --p2p40).\n"
                 "options: --p2p40 --tmp-protocol --version N --client-version N --peer-id ID\n"
                 "         --packet BYTES --max-packet BYTES --pipeline K --timeout-ms MS\n"
                 "         --verify FILE\n");
    return 2;
}

bool parse_u64(const char* text, uint64_t& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Progress bar on a terminal; nothing otherwise.
class ProgressBar {
public:
    ProgressBar() : m_tty(::isatty(STDERR_FILENO) == 1), m_start(now()) {}
    void update(uint64_t done, uint64_t total) {
        if (!m_tty) {
            return;
        }
        const double t = now();
        if (done < total && t - m_last < 0.1) {
            return;
        }
        m_last = t;
        const int width = 40;
        const int filled = total == 0 ? width : static_cast<int>(done * width / total);
        const double mib = done / 1048576.0;
        std::fprintf(stderr, "\r[%s%s] %3d%% %8.1f MiB %7.1f MiB/s",
                     std::string(filled, '#').c_str(), std::string(width - filled, ' ').c_str(),
                     total == 0 ? 100 : static_cast<int>(done * 100 / total), mib,
                     t > m_start ? mib / (t - m_start) : 0.0);
        if (done >= total) {
            std::fputc('\n', stderr);
        }
    }

private:
    static double now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    bool m_tty;
    double m_start;
    double m_last = 0;
};

// Checks every block of the file against the BCIDs of its .xcid, and the GCID against both
// the .xcid and the one asked for. Returns the number of faults found (-1: unusable .xcid).
int verify(const std::string& file, const std::string& xcid, const uint8_t* wanted_gcid,
           uint64_t size, bool check_wanted) {
    uint8_t cid[20], gcid[20];
    uint64_t xcid_size = 0;
    if (!FileUtil::read_xcid_info(xcid, cid, 20, gcid, 20, &xcid_size) || xcid_size != size) {
        std::fprintf(stderr, "distpeer: %s is no .xcid of a file of %llu bytes\n", xcid.c_str(),
                     static_cast<unsigned long long>(size));
        return -1;
    }
    const uint64_t blocks = FileUtil::calc_bcid_block_count(size);
    std::vector<uint8_t> expected(blocks * 20);
    if (!FileUtil::read_bcid_blocks(xcid, expected.data(),
                                    static_cast<uint32_t>(expected.size()))) {
        std::fprintf(stderr, "distpeer: cannot read the BCIDs of %s\n", xcid.c_str());
        return -1;
    }
    uint8_t got_gcid[20];
    uint32_t gcid_len = 20, block_num = 0;
    std::vector<uint8_t> got;
    if (FileUtil::calc_gcid(file, got_gcid, &gcid_len, &block_num, &got) != 0) {
        std::fprintf(stderr, "distpeer: cannot read %s\n", file.c_str());
        return -1;
    }
    int faults = 0;
    for (uint64_t i = 0; i < blocks; ++i) {
        if (got.size() < (i + 1) * 20 ||
            std::memcmp(got.data() + i * 20, expected.data() + i * 20, 20) != 0) {
            std::fprintf(stderr, "distpeer: block %llu does not match its BCID\n",
                         static_cast<unsigned long long>(i));
            ++faults;
        }
    }
    if (std::memcmp(got_gcid, gcid, 20) != 0) {
        std::fprintf(stderr, "distpeer: GCID %s differs from the .xcid's %s\n",
                     hex_encode(got_gcid, 20).c_str(), hex_encode(gcid, 20).c_str());
        ++faults;
    }
    if (check_wanted && std::memcmp(got_gcid, wanted_gcid, 20) != 0) {
        std::fprintf(stderr, "distpeer: GCID %s is not the one asked for\n",
                     hex_encode(got_gcid, 20).c_str());
        ++faults;
    }
    return faults;
}

// The file a download is checked against, mapped so that many peers share its pages.
class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile() {
        if (m_data != nullptr) {
            ::munmap(m_data, m_size);
        }
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False (and a message) when `path` cannot be read or is not `size` bytes long.
    bool open(const std::string& path, uint64_t size) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || uint64_t(st.st_size) != size || size == 0) {
            std::fprintf(stderr, "distpeer: %s is no readable file of %llu bytes\n", path.c_str(),
                         static_cast<unsigned long long>(size));
            if (fd >= 0) {
                ::close(fd);
            }
            return false;
        }
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) {
            std::fprintf(stderr, "distpeer: cannot map %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return false;
        }
        m_data = p;
        m_size = size;
        return true;
    }
    const uint8_t* data() const { return static_cast<const uint8_t*>(m_data); }

private:
    void* m_data = nullptr;
    size_t m_size = 0;
};

// One summary line; the first failure, if any, on standard error. The exit status of a load run.
int report_load(const char* kind, const LoadResult& r, bool verified) {
    std::printf("%s peers=%d failed=%d bytes=%llu seconds=%.3f aggregate=%.1f MiB/s%s\n", kind,
                r.peers, r.failed, static_cast<unsigned long long>(r.bytes), r.seconds,
                r.mib_per_second(), verified && r.failed == 0 ? " verified" : "");
    if (r.failed > 0) {
        std::fprintf(stderr, "distpeer: %s\n", r.first_error.c_str());
    }
    return r.failed == 0 ? 0 : 1;
}

// The library run's line: throughput and latency quantiles; the first failure on standard error.
int report_library(const LibraryLoadOptions& o, const LibraryLoadResult& r) {
    std::printf(
        "%s-library peers=%d failed=%d requests=%llu bytes=%llu seconds=%.3f aggregate=%.1f MiB/s "
        "p50=%.2f ms p99=%.2f ms max=%.2f ms\n",
        o.http ? "http" : "p2p", r.peers, r.failed, static_cast<unsigned long long>(r.requests),
        static_cast<unsigned long long>(r.bytes), r.seconds, r.mib_per_second(),
        r.latency_quantile_ms(0.5), r.latency_quantile_ms(0.99), r.latency_quantile_ms(1.0));
    if (r.failed > 0) {
        std::fprintf(stderr, "distpeer: %s\n", r.first_error.c_str());
    }
    return r.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // The library run names its films in a list; the others name one film and its size.
    const int first_option = mode == "library" ? 4 : 5;
    if (argc < first_option) {
        return usage();
    }
    DownloadOptions o;
    HttpLoadOptions http;
    if (!split_host_port(argv[2], o.host, o.port)) {
        std::fprintf(stderr, "distpeer: bad address %s\n", argv[2]);
        return 2;
    }
    const std::string id_text = argv[3];
    if (first_option == 5 && !parse_u64(argv[4], o.size)) {
        std::fprintf(stderr, "distpeer: bad size %s\n", argv[4]);
        return 2;
    }
    std::string out_path, xcid_path, verify_path;
    int peers = 32, rounds = 1, seconds = 10;
    HoldOptions hold;
    LibraryLoadOptions library;
    for (int i = first_option; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        uint64_t v = 0;
        auto number = [&](uint64_t max) {
            if (!has_value || !parse_u64(argv[++i], v) || v > max) {
                std::fprintf(stderr, "distpeer: bad value for %s\n", a.c_str());
                std::exit(2);
            }
            return v;
        };
        if (a == "-o" && has_value) {
            out_path = argv[++i];
        } else if (a == "--xcid" && has_value) {
            xcid_path = argv[++i];
        } else if (a == "--p2p40") {
            o.p2p40 = true;
        } else if (a == "--tmp-protocol") {
            o.tmp_protocol = true;
        } else if (a == "--version") {
            o.version = static_cast<uint32_t>(number(0xFFFFFFFFu));
        } else if (a == "--client-version") {
            o.client_version = static_cast<uint32_t>(number(0xFFFFFFFFu));
        } else if (a == "--peer-id" && has_value) {
            o.peer_id = argv[++i];
        } else if (a == "--packet") {
            o.packet = static_cast<uint32_t>(number(64u << 20));
        } else if (a == "--max-packet") {
            o.max_packet = static_cast<int64_t>(number(64u << 20));
        } else if (a == "--pipeline") {
            o.pipeline = static_cast<int>(number(1024));
        } else if (a == "--timeout-ms") {
            o.timeout_ms = static_cast<int>(number(3600000));
        } else if (a == "--peers") {
            peers = static_cast<int>(number(65536));
        } else if (a == "--seconds") {
            seconds = static_cast<int>(number(86400));
        } else if (a == "--rounds") {
            rounds = static_cast<int>(number(100000));
        } else if (a == "--window") {
            hold.window = static_cast<int>(number(65536));
        } else if (a == "--source" && has_value) {
            if (!parse_ipv4(argv[++i], hold.source) || hold.source == 0) {
                std::fprintf(stderr, "distpeer: bad source address %s\n", argv[i]);
                return 2;
            }
        } else if (a == "--sources") {
            hold.sources = static_cast<uint32_t>(number(1u << 24));
        } else if (a == "--http") {
            library.http = true;
        } else if (a == "--requests") {
            library.requests = static_cast<int>(number(1u << 24));
        } else if (a == "--session") {
            library.requests_per_session = static_cast<int>(number(1u << 24));
        } else if (a == "--skew" && has_value) {
            char* end = nullptr;
            library.skew = std::strtod(argv[++i], &end);
            if (*end != '\0' || !(library.skew >= 0 && library.skew <= 10)) {
                std::fprintf(stderr, "distpeer: bad value for --skew\n");
                return 2;
            }
        } else if (a == "--seed") {
            library.seed = number(UINT64_MAX);
        } else if (a == "--verify" && has_value) {
            verify_path = argv[++i];
        } else {
            return usage();
        }
    }
    if (o.packet == 0 || peers < 1 || rounds < 1 || hold.window < 1 || hold.sources < 1 ||
        (!verify_path.empty() && mode != "get" && mode != "load")) {
        return usage();
    }
    MappedFile reference;
    if (!verify_path.empty()) {
        if (!reference.open(verify_path, o.size)) {
            return 1;
        }
        o.expected = reference.data();
    }

    if (mode == "library") {
        if (library.requests_per_session < 1) {
            return usage();
        }
        std::string error;
        if (!read_film_list(id_text, library.films, error)) {
            std::fprintf(stderr, "distpeer: %s\n", error.c_str());
            return 2;
        }
        library.peer = o;
        library.peers = peers;
        return report_library(library, run_library_load(library));
    }
    if (mode == "http-load") {
        http.host = o.host;
        http.port = o.port;
        http.path = id_text;
        http.size = o.size;
        http.packet = o.packet;
        http.pipeline = o.pipeline;
        http.timeout_ms = o.timeout_ms;
        return report_load("http", run_http_load(http, peers, rounds), false);
    }

    if (id_text.size() != 40 || !hex_decode(id_text, o.id, sizeof o.id)) {
        std::fprintf(stderr, "distpeer: %s is not a 40-digit hex id\n", id_text.c_str());
        return 2;
    }
    if (mode == "load") {
        return report_load("p2p", run_p2p_load(o, peers, rounds), o.expected != nullptr);
    }
    if (mode == "hold") {
        hold.peer = o;
        hold.peers = peers;
        // Blocked before any other thread could start, so that only the wait below takes it.
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
        // The "connected" line tells a script when to look at the server.
        const auto ready = [](const HoldResult& up) {
            std::printf("hold peers=%d connected=%d seconds=%.3f rate=%.0f/s\n", up.peers,
                        up.connected, up.seconds, up.rate());
            std::fflush(stdout);
        };
        const auto wait = [&usr1, seconds] {
            timespec limit{seconds, 0};
            while (::sigtimedwait(&usr1, nullptr, &limit) < 0 && errno == EINTR) {
            }
        };
        const HoldResult r = hold_idle_peers(hold, ready, wait);
        std::printf("hold peers=%d connected=%d answered=%d\n", r.peers, r.connected, r.answered);
        if (!r.first_error.empty()) {
            std::fprintf(stderr, "distpeer: %s\n", r.first_error.c_str());
        }
        return r.answered == r.peers ? 0 : 1;
    }
    if (mode != "get" || out_path.empty()) {
        return usage();
    }
    o.out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o.out_fd < 0 || ::ftruncate(o.out_fd, static_cast<off_t>(o.size)) != 0) {
        std::fprintf(stderr, "distpeer: cannot create %s: %s\n", out_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    ProgressBar bar;
    o.progress = [&bar](uint64_t done, uint64_t total) { bar.update(done, total); };
    const DownloadResult r = download(o);
    ::close(o.out_fd);
    if (r.ok && o.expected != nullptr) {
        std::printf("every piece equals %s\n", verify_path.c_str());
    }
    if (!r.ok) {
        std::fprintf(stderr, "distpeer: %s (%llu of %llu bytes received)\n", r.error.c_str(),
                     static_cast<unsigned long long>(r.bytes),
                     static_cast<unsigned long long>(o.size));
        return 1;
    }
    std::printf("received %llu bytes into %s\n", static_cast<unsigned long long>(r.bytes),
                out_path.c_str());
    if (!xcid_path.empty()) {
        const int faults = verify(out_path, xcid_path, o.id, o.size, !o.p2p40);
        if (faults != 0) {
            return 3;
        }
        std::printf("verified every BCID and the GCID against %s\n", xcid_path.c_str());
    }
    return 0;
}
