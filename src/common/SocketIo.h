#pragma once
// IPv4 addresses and socket I/O, blocking and non-blocking.
//
// Sockets are file descriptors, -1 meaning none.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {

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

}  // namespace tarn
