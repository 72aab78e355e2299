/*
 * Holds one peer connection's identity and shared helpers: the socket, the remote address and a
 * creation stamp. The accessors fall back to the process-wide application and seed catalogue
 * whenever the session environment leaves them null. Times come from the application's cached
 * seconds turned into milliseconds, so they move in steps of 1000.
 */
#include "distserver/P2PSession.h"

#include "common/Utility.h"
#include "distserver/DistServerApp.h"
#include "distserver/SeedFileList.h"

namespace tarn {

// First landing: the interface the event handler builds against. Every operation closes the
// connection until the receive machine and the handlers are in.
P2PSession::P2PSession(int fd, uint32_t remote_address, const P2PSessionEnv& env)
    : m_env(env), m_fd(fd), m_remote_addr(remote_address) {
    // Stamped through now_ms, so it is the cached second times 1000 rather than a fresh wall-clock
    // reading.
    m_creation_time = now_ms();
}

P2PSession::~P2PSession() = default;

DistServerApp& P2PSession::app() const {
    // A null pointer in the environment selects the singleton; a non-null one is used as given and
    // is not owned.
    return m_env.app != nullptr ? *m_env.app : DistServerApp::get_instance();
}

SeedFileList& P2PSession::catalogue() const {
    return m_env.catalogue != nullptr ? *m_env.catalogue : SeedFileList::get_instance();
}

uint64_t P2PSession::now_ms() const {
    return static_cast<uint64_t>(app().get_current_time()) * 1000;
}

std::string P2PSession::get_remote_addr_string() const {
    return ip_to_string(m_remote_addr);
}

void P2PSession::set_nated(int8_t nated) {
    // Recording the NAT state also clears the flag that asks for a NAT probe.
    m_is_nated = nated;
    m_need_nat_probe = 0;
}

uint32_t P2PSession::get_upload_speed(uint32_t slots, uint64_t now) const {
    // A `now` of 0 means "read the cached clock here"; any other value is passed on unchanged.
    return m_upload_speed.get_avg_speed(slots, now == 0 ? now_ms() : now);
}

int P2PSession::recv_all(int) {
    return -1;
}
int P2PSession::handle_requests() {
    return -1;
}
int P2PSession::on_fd_writable() {
    return -1;
}
int P2PSession::on_timeout() {
    return -1;
}
int P2PSession::on_sendfile_result(const SendFileResult&) {
    return -1;
}
void P2PSession::update_seedfile_stat() {}

}  // namespace tarn
