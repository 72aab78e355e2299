#pragma once
// Small stateless helpers used all over the server: addresses, sockets, time stamps, file
// attributes, path pieces, hex and string splitting.
//
// Sockets are file descriptors, -1 meaning none. Paths use '/' as the separator; a '\\' in an
// incoming path is taken as '/'.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace tarn {

// ---- addresses and sockets -------------------------------------------------------------------

// u32 address in network byte order -> "a.b.c.d", first byte first.
std::string ip_to_string(uint32_t address);

// Host name (or dotted address) -> dotted address of its first IPv4 address; "" when it does
// not resolve.
std::string resolve_host(const std::string& host);

// Blocking TCP connect to a dotted IPv4 address. Returns the connected socket, or -1 (nothing
// left open) on failure.
int connect_to(const std::string& ip, uint16_t port);

// Sets both the send and the receive time-out of a socket to `seconds`. False for fd < 0 or when
// an option cannot be set.
bool set_socket_timeouts(int fd, int seconds);

// Local (getsockname) or peer (getpeername) IPv4 address of a socket in network byte order; 0 on
// failure.
uint32_t local_address_of(int fd);
uint32_t peer_address_of(int fd);
// Dotted peer address, or "" on failure.
std::string peer_address_string(int fd);

// Blocking send of the whole buffer; interrupted calls are retried. Returns the byte count, or
// -1 on any other error.
int64_t send_all(int fd, const void* data, size_t len);

// Non-blocking send: sends until `len` bytes are out or the socket would block. Returns the
// number of bytes sent (less than `len` when it would block), or -1 on an error.
int64_t send_nonblocking(int fd, const void* data, size_t len);

// recv_nonblocking returns this when the socket would block before `len` bytes arrived.
constexpr int64_t kRecvWouldBlock = -11;

// Non-blocking receive of up to `len` bytes; `received` always holds the bytes read by this
// call. Returns `len` when all arrived, kRecvWouldBlock when the socket would block first, 0
// when the peer closed the connection, -1 on an error.
int64_t recv_nonblocking(int fd, void* buf, size_t len, size_t& received);

// Blocking read of exactly `len` bytes: 1 when done, 0 when the peer closed first, -1 on an
// error (a receive time-out included). `received`, when given, gets the bytes read either way.
int recv_exact(int fd, void* buf, size_t len, size_t* received = nullptr);

// ---- the hub the address this server reports is found through -----------------------------------

constexpr const char* kHubServerKey = "distserver.hub.server";
constexpr const char* kHubServerPortKey = "distserver.hub.server.port";
constexpr const char* kDefaultHubHost = "127.0.0.1";
constexpr int32_t kDefaultHubPort = 3076;

// ---- time --------------------------------------------------------------------------------------

// Local time "YYYYMMDD HH:MM:SS"; t == 0 means now.
std::string time_string(time_t t = 0);
// Local date "YYYYMMDD"; t == 0 means now.
std::string date_string(time_t t = 0);
// Today's local date "YYYYMMDD".
std::string today_string();
// Local time of day "HHMMSS"; t == 0 means now.
std::string clock_string(time_t t = 0);
// Wall clock in whole seconds times 1000: the time the rate counters take when a caller passes
// none. The server always passes its application clock's steady reading instead.
uint64_t now_ms();

// ---- files and paths ---------------------------------------------------------------------------

// Last modification, whole seconds since 1970 (UTC); 0 when the file is missing.
int64_t file_mtime(const std::string& path);
// Size in bytes; 0 for a missing path or a directory.
uint64_t file_size(const std::string& path);
// Size of an open file; 0 when fd is not a readable regular file.
uint64_t file_size(int fd);
// Reads up to n bytes at an offset, stopping early only at the end of the file (EINTR retried).
// Returns the byte count, or -1 with errno set.
ssize_t pread_full(int fd, uint64_t offset, void* buf, size_t n);
// An existing path that is not a directory.
bool file_exists(const std::string& path);
// file_exists and, with nonempty, a size above zero; without it, a size of zero.
bool file_exists(const std::string& path, bool nonempty);
bool dir_exists(const std::string& path);

// "a/b/c/" -> "a/b/", "a/b/c" -> "a/b/": one trailing separator is dropped, then everything after
// the last separator. "/" when the path has no separator.
std::string parent_dir(const std::string& path);
// The part after the last separator; the whole path when there is none.
std::string base_name(const std::string& path);

// Byte count for people: "102399", "100K", "100M", "100G".
std::string size_string(uint64_t bytes);

// ---- strings and bytes -------------------------------------------------------------------------

// Uppercase hex, two digits per byte; "" for no input.
// The text without leading and trailing spaces, tabs, CRs and LFs.
std::string trim(const std::string& s);

std::string hex_encode(const void* data, size_t len);
std::string hex_encode(const std::string& bytes);

// Decodes an even-length string. Digits are 0-9 and letters of either case, a letter counting as
// its base-36 value (stored identifiers have always been read that leniently); any other
// character, or an odd length, fails and leaves the output untouched.
bool hex_decode(const std::string& hex, std::string& out);
// As above into a caller's buffer, which must hold hex.size() / 2 bytes.
bool hex_decode(const std::string& hex, uint8_t* out, size_t out_size);

bool ends_with(const std::string& s, const std::string& suffix);
bool ends_with_nocase(const std::string& s, const std::string& suffix);

// Pieces between occurrences of `sep`; empty pieces between adjacent separators are kept, a
// trailing empty piece is not. "a;;b;" -> {"a", "", "b"}. An empty `sep` gives the whole string.
std::vector<std::string> split(const std::string& s, const std::string& sep);
// Non-empty runs of characters not in `delims` (the strtok rules, without strtok's hidden state,
// so it is safe on any thread).
std::vector<std::string> tokenize(const std::string& s, const std::string& delims);

// A name or peer id as a field of a line-based file (seedfiles.dat, last_loaded_seedfiles, the
// session log): control bytes become "\xHH", and so does the '|' of a "{|}" inside it, so that
// one record stays one line of the fields it had. A backslash is written "\x5c" only where the
// text after it would read as one of these escapes. A name without control bytes, "{|}" or
// such a backslash keeps its exact bytes, so files written before escaping read the same.
std::string escape_line_field(const std::string& s);
// Reads the escapes above back; any other backslash is taken as it stands.
std::string unescape_line_field(const std::string& s);

// Reverse the byte order of a value in place.
void swap_bytes4(uint32_t& v);
void swap_bytes8(uint64_t& v);

}  // namespace tarn
