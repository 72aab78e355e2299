/*
 * Thin wrappers over POSIX sockets, stat, localtime_r and string scans that turn errors into plain
 * values such as -1, 0, an empty string or false. The socket loops retry calls interrupted by
 * EINTR and keep would-block, peer close and hard errors apart in their return values. Path
 * functions first turn backslashes into slashes. escape_line_field and unescape_line_field share
 * the escape_at parser, so a written field reads back byte for byte.
 */
#include "common/Utility.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "common/UniqueFd.h"

namespace tarn {

namespace {

// EAGAIN and EWOULDBLOCK are both tested, so either spelling a call reports matches.
bool would_block(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

// One end's address of an IPv4 socket (getsockname or getpeername); 0 for anything else.
uint32_t ipv4_address_of(int fd, int (*get_name)(int, sockaddr*, socklen_t*)) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    // The zeroed struct means sin_family reads AF_INET only when get_name wrote an IPv4 address.
    std::memset(&addr, 0, sizeof addr);
    // fd < 0 is tested first so get_name is never called on it; any non-IPv4 socket also gives 0.
    if (fd < 0 || get_name(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET) {
        return 0;
    }
    return addr.sin_addr.s_addr;
}

// The path is taken by value, so the caller's string stays as it is. For example, a\b/c becomes
// a/b/c.
std::string with_slashes(std::string path) {
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

bool local_tm(time_t t, struct tm& out) {
    // 0 stands for now, as in each time string function below.
    if (t == 0)
        t = std::time(nullptr);
    return localtime_r(&t, &out) != nullptr;
}

// Lenient digit value: 0-9, then letters of either case as base-36 digits.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string ip_to_string(uint32_t address) {
    // The address is in network byte order, so its first byte in memory is the first dotted
    // number. The 16-byte buffer fits 15 characters plus the terminator.
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string resolve_host(const std::string& host) {
    // An empty host returns "" without a lookup.
    if (host.empty())
        return std::string();
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return std::string();
    }
    std::string ip;
    // The first IPv4 entry of the list wins.
    for (struct addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            ip = ip_to_string(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
            break;
        }
    }
    // The list is freed whether or not an IPv4 entry was found.
    freeaddrinfo(res);
    return ip;
}

int connect_to(const std::string& ip, uint16_t port) {
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted text parses; a host name is not looked up here and fails.
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        return -1;
    // The UniqueFd closes the socket on each early return below.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // A connect interrupted by a signal carries on in the background; wait for its outcome
        // rather than calling connect again.
        bool connected = false;
        if (errno == EINTR) {
            struct pollfd pfd = {fd.get(), POLLOUT, 0};
            int rc;
            do {
                // poll waits without a time-out and is itself retried on EINTR.
                rc = ::poll(&pfd, 1, -1);
            } while (rc < 0 && errno == EINTR);
            int err = 0;
            socklen_t len = sizeof err;
            // Once the socket is writable, SO_ERROR holds the outcome of the interrupted connect.
            connected =
                rc > 0 && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        // Any failure other than an interrupted connect that later succeeded ends here.
        if (!connected)
            return -1;
    }
    // Only a connected socket is handed over, and the caller then owns it.
    return fd.release();
}

bool set_socket_timeouts(int fd, int seconds) {
    if (fd < 0)
        return false;
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    // The send time-out is set first; if that fails, the receive time-out is not touched.
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

uint32_t local_address_of(int fd) {
    return ipv4_address_of(fd, ::getsockname);
}

uint32_t peer_address_of(int fd) {
    return ipv4_address_of(fd, ::getpeername);
}

std::string peer_address_string(int fd) {
    uint32_t a = peer_address_of(fd);
    return a == 0 ? std::string() : ip_to_string(a);
}

int64_t send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL makes a closed peer give -1 instead of raising SIGPIPE.
        ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already sent before the error are not reported.
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(sent);
}

int64_t send_nonblocking(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A would-block returns the count so far, which may be 0.
            if (would_block(errno))
                break;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(sent);
}

int64_t recv_nonblocking(int fd, void* buf, size_t len, size_t& received) {
    char* p = static_cast<char*>(buf);
    received = 0;
    // For example, with len 100, if 60 bytes arrive and then the socket would block, the result is
    // kRecvWouldBlock with received 60.
    while (received < len) {
        ssize_t n = ::recv(fd, p + received, len - received, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (would_block(errno))
                return kRecvWouldBlock;
            return -1;
        }
        // A peer close returns 0 even after some bytes arrived; received still counts them.
        if (n == 0)
            return 0;
        received += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(received);
}

int recv_exact(int fd, void* buf, size_t len, size_t* received) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    // r starts at 1, so a len of 0 counts as done.
    int r = 1;
    while (got < len) {
        ssize_t n = ::recv(fd, p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r = -1;
            break;
        }
        if (n == 0) {
            r = 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (received != nullptr)
        *received = got;
    return r;
}

std::string time_string(time_t t) {
    struct tm tm;
    if (!local_tm(t, tm))
        return std::string();
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string date_string(time_t t) {
    struct tm tm;
    if (!local_tm(t, tm))
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string today_string() {
    return date_string(0);
}

std::string clock_string(time_t t) {
    struct tm tm;
    if (!local_tm(t, tm))
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

uint64_t now_ms() {
    // The clock has second resolution, so 1.9 s after a second boundary still reads as that second
    // times 1000.
    return static_cast<uint64_t>(std::time(nullptr)) * 1000;
}

int64_t file_mtime(const std::string& path) {
    struct stat st;
    // Any stat failure, not only a missing file, gives 0.
    if (::stat(with_slashes(path).c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtime);
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(with_slashes(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t file_size(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(with_slashes(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path, bool nonempty) {
    struct stat st;
    if (::stat(with_slashes(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    // Without nonempty, only a size of exactly zero passes.
    return nonempty ? st.st_size > 0 : st.st_size == 0;
}

bool dir_exists(const std::string& path) {
    struct stat st;
    return ::stat(with_slashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_dir(const std::string& path) {
    std::string p = with_slashes(path);
    // Only one trailing slash is dropped, so "a/b/c/" is cut as "a/b/c".
    if (!p.empty() && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    // A separator at position 0, as in "/x", also gives "/".
    if (slash == std::string::npos)
        return "/";
    return p.substr(0, slash + 1);
}

std::string base_name(const std::string& path) {
    // Both separators are searched for here instead of calling with_slashes.
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string size_string(uint64_t bytes) {
    char text[32];
    // Each unit is rounded down by a shift. For example, 104857599 gives 102399K and 104857600
    // gives 100M; the last limit, 25 << 32, is 100 GiB.
    if (bytes < 102400ULL) {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
    } else if (bytes < 104857600ULL) {
        std::snprintf(text, sizeof text, "%lluK", static_cast<unsigned long long>(bytes >> 10));
    } else if (bytes < (25ULL << 32)) {
        std::snprintf(text, sizeof text, "%lluM", static_cast<unsigned long long>(bytes >> 20));
    } else {
        std::snprintf(text, sizeof text, "%lluG", static_cast<unsigned long long>(bytes >> 30));
    }
    return text;
}

std::string hex_encode(const void* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, so byte 0x4A becomes "4A".
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0F]);
    }
    return out;
}

std::string hex_encode(const std::string& bytes) {
    return hex_encode(bytes.data(), bytes.size());
}

bool hex_decode(const std::string& hex, uint8_t* out, size_t out_size) {
    // The length and size checks come before any write.
    if (hex.size() % 2 != 0 || out_size < hex.size() / 2)
        return false;
    // The whole string is validated before anything is written, so a failure leaves out untouched.
    for (char c : hex) {
        if (digit_value(c) < 0)
            return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        // For example, "4a" gives 4 * 16 + 10 = 74.
        out[i / 2] = static_cast<uint8_t>(digit_value(hex[i]) * 16 + digit_value(hex[i + 1]));
    }
    return true;
}

bool hex_decode(const std::string& hex, std::string& out) {
    // Decoding into a temporary and swapping it in keeps out unchanged on failure; an odd length
    // is rejected by the call below.
    std::string bytes(hex.size() / 2, '\0');
    if (!hex_decode(hex, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()))
        return false;
    out.swap(bytes);
    return true;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ends_with_nocase(const std::string& s, const std::string& suffix) {
    // Only the tail of s that is as long as the suffix is compared, ignoring case.
    return s.size() >= suffix.size() &&
           strncasecmp(s.c_str() + (s.size() - suffix.size()), suffix.c_str(), suffix.size()) == 0;
}

std::vector<std::string> split(const std::string& s, const std::string& sep) {
    std::vector<std::string> pieces;
    // An empty separator would never move find forward, so it is handled here. An empty s gives no
    // pieces.
    if (sep.empty()) {
        if (!s.empty())
            pieces.push_back(s);
        return pieces;
    }
    size_t start = 0;
    // ";a" gives {"", "a"}. When start reaches the end, no trailing empty piece is added.
    for (size_t pos = s.find(sep); pos != std::string::npos; pos = s.find(sep, start)) {
        pieces.push_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
    if (start < s.size())
        pieces.push_back(s.substr(start));
    return pieces;
}

std::vector<std::string> tokenize(const std::string& s, const std::string& delims) {
    std::vector<std::string> tokens;
    // Leading delimiters are skipped, so empty or all-delimiter input gives no tokens.
    size_t start = s.find_first_not_of(delims);
    while (start != std::string::npos) {
        size_t end = s.find_first_of(delims, start);
        // With no delimiter left, npos as the length takes the rest of the string.
        tokens.push_back(s.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        start = s.find_first_not_of(delims, end);
    }
    return tokens;
}

void swap_bytes4(uint32_t& v) {
    // These are GCC and Clang builtins.
    v = __builtin_bswap32(v);
}

void swap_bytes8(uint64_t& v) {
    v = __builtin_bswap64(v);
}

ssize_t pread_full(int fd, uint64_t offset, void* buf, size_t n) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        // The offset moves with done, so a short read resumes where it stopped.
        ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // 0 is the end of the file; the short count is returned.
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    // All-whitespace input gives "".
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

namespace {

// The bytes an escape in a line field may stand for.
bool escaped_byte(unsigned char c) {
    // Only control bytes, DEL, backslash and '|' count as escapable, so no other byte is produced
    // by unescaping.
    return c < 0x20 || c == 0x7f || c == '\\' || c == '|';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte of an escape "\xHH" at `at`, or -1 when there is none there (or it stands for a
// byte that is never escaped).
int escape_at(const std::string& s, size_t at) {
    // An escape needs all four characters within the string.
    if (at + 4 > s.size() || s[at] != '\\' || s[at + 1] != 'x')
        return -1;
    const int hi = hex_digit(s[at + 2]);
    const int lo = hex_digit(s[at + 3]);
    // "\x41" names 'A', which is never escaped, so it gives -1 and the text stays literal.
    if (hi < 0 || lo < 0 || !escaped_byte(static_cast<unsigned char>(hi * 16 + lo)))
        return -1;
    return hi * 16 + lo;
}

}  // namespace

std::string escape_line_field(const std::string& s) {
    // Escapes are written in lowercase; hex_digit reads either case.
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // A literal backslash followed by "x0a" is written "\x5cx0a" so it does not read back as a
        // newline. '|' is escaped only inside "{|}", which becomes "{\x7c}".
        const bool escape =
            c < 0x20 || c == 0x7f || (c == '\\' && escape_at(s, i) >= 0) ||
            (c == '|' && i > 0 && s[i - 1] == '{' && i + 1 < s.size() && s[i + 1] == '}');
        if (!escape) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\x";
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string unescape_line_field(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const int byte = escape_at(s, i);
        if (byte < 0) {
            out += s[i];
            continue;
        }
        out += static_cast<char>(byte);
        // This skips the escape's other three characters. After "\x5c", the following "x0a" starts
        // with 'x', not a backslash, so it stays literal.
        i += 3;
    }
    return out;
}

}  // namespace tarn
