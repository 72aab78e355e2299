#pragma once
// Which of distnode's ports a port that does not speak the admin protocol probably is, so that
// an operator who gave the wrong --port learns where the admin port is.
#include <cstdint>
#include <string>

namespace tarn::distctl {

// Asks the port again, on connections of its own, with an HTTP request for the metrics path and
// with a peer's handshake, and names what answered: "the metrics port (...)", "the upload port
// (...)", or by its number "the monitor port (...)"; empty when nothing points to one. Waits at
// most `timeout_ms` for each answer.
std::string guess_port_kind(const std::string& host, uint16_t port, int timeout_ms);

}  // namespace tarn::distctl
