/*
 * Plays a P2S or P2PS peer on a loopback listener. An accept thread hands each connection to a
 * server thread of its own, which reads messages in a loop with the dialect's rules, parses each
 * body, records it and answers with the Reply chosen for it. A responder function, when set,
 * decides every reply; otherwise the reply set for the message's name or type id is used, else the
 * default. Reply's factories build sealed messages, optionally delayed. stop shuts every
 * connection down, ends the acceptor, joins all threads and only then closes the descriptors.
 */
#include "support/FakeP2SServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/ByteBuffer.h"
#include "p2scommand/P2SMessage.h"
#include "p2scommand/P2SProtocol.h"
#include "p2scommand/P2SSocketIO.h"

namespace tarn::test {

namespace {

// Nobody waits this long in a test; stop() wakes the readers by shutting their sockets down.
constexpr auto kReadPatience = std::chrono::hours(1);
// How long sending one reply may take before the connection is given up.
constexpr auto kReplyTimeout = std::chrono::seconds(10);
constexpr uint32_t kReplySequence = 0x00ABCDEF;

FakeP2SServer::Bytes seal_reply(int32_t version, const FakeP2SServer::Bytes& body, bool encrypt) {
    // Sixteen spare bytes beyond the header and body are given to seal as room; seal reports the
    // sealed size in total, and the message is cut to it.
    FakeP2SServer::Bytes message(kP2SHeaderLength + body.size() + 16);
    ByteBuffer out(message.data(), static_cast<int32_t>(message.size()));
    out.write_u32(static_cast<uint32_t>(version));
    out.write_u32(kReplySequence);
    out.write_u32(static_cast<uint32_t>(body.size()));
    out.write_bytes(body.data(), static_cast<int32_t>(body.size()));
    uint32_t total = 0;
    // A seal failure throws rather than letting an unsealed message be sent.
    if (P2SMessage::seal(message.data(), static_cast<uint32_t>(kP2SHeaderLength + body.size()),
                         static_cast<uint32_t>(message.size()), encrypt,
                         total) != P2SMessage::SealStatus::ok)
        throw std::runtime_error("FakeP2SServer: reply cannot be sealed");
    message.resize(total);
    return message;
}

}  // namespace

FakeP2SServer::Reply FakeP2SServer::Reply::close_connection() {
    return Reply{};
}

FakeP2SServer::Reply FakeP2SServer::Reply::stay_silent() {
    Reply r;
    r.action = Action::silent;
    return r;
}

FakeP2SServer::Reply FakeP2SServer::Reply::raw(Bytes message) {
    Reply r;
    r.action = Action::answer;
    r.message = std::move(message);
    return r;
}

FakeP2SServer::Reply FakeP2SServer::Reply::p2s_named(const std::string& name, const Bytes& params,
                                                     int32_t version) {
    // The four extra bytes hold the length that write_string puts before the name, matching the
    // u32 length that parse reads back.
    Bytes body(4 + name.size() + params.size());
    ByteBuffer out(body.data(), static_cast<int32_t>(body.size()));
    out.write_string(name);
    out.write_bytes(params.data(), static_cast<int32_t>(params.size()));
    // Only versions from kP2SFirstEncryptedVersion on are encrypted; earlier versions go out in
    // the clear.
    return raw(seal_reply(version, body, version >= kP2SFirstEncryptedVersion));
}

FakeP2SServer::Reply FakeP2SServer::Reply::p2s_typed(int type_id, const Bytes& params,
                                                     uint32_t tag) {
    // The layout is a u32 tag, a zero u16, the u16 type id, then the params from
    // kP2STypedParamsOffset; the version is always kP2STypedVersion and the reply is always
    // encrypted.
    Bytes body(kP2STypedParamsOffset + params.size());
    ByteBuffer out(body.data(), static_cast<int32_t>(body.size()));
    out.write_u32(tag);
    out.write_u16(0);
    out.write_u16(static_cast<uint16_t>(type_id));
    out.write_bytes(params.data(), static_cast<int32_t>(params.size()));
    return raw(seal_reply(kP2STypedVersion, body, true));
}

FakeP2SServer::Reply FakeP2SServer::Reply::p2ps(uint8_t type_id, const Bytes& params,
                                                int32_t version) {
    // One type-id byte, then the params.
    Bytes body(1 + params.size());
    body[0] = type_id;
    std::copy(params.begin(), params.end(), body.begin() + 1);
    return raw(seal_reply(version, body, true));
}

FakeP2SServer::Reply FakeP2SServer::Reply::late(Reply reply, std::chrono::milliseconds delay) {
    // serve sleeps this long before sending, and before reading on after a silent reply; a closing
    // reply never waits.
    reply.delay = delay;
    return reply;
}

FakeP2SServer::FakeP2SServer(Dialect dialect)
    : m_dialect(dialect), m_listener(SOCK_STREAM, "FakeP2SServer: cannot listen on 127.0.0.1") {
    // The acceptor starts in the constructor, so clients may connect as soon as the object exists.
    m_acceptor = std::thread([this] { accept_loop(); });
}

FakeP2SServer::~FakeP2SServer() {
    stop();
}

void FakeP2SServer::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second call, such as the destructor's after an explicit stop, returns here.
        if (m_stopping)
            return;
        m_stopping = true;
        // Shutting the sockets down under the lock ends their serve loops at once instead of after
        // kReadPatience; a connection accepted later is refused by accept_loop's own check.
        for (int fd : m_connections)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor may be blocked in wait_readable; wake is what lets it return before the join.
    m_listener.wake();
    m_acceptor.join();
    // The acceptor has ended, so no server thread is added any more.
    for (std::thread& t : m_servers)
        t.join();
    // Descriptors are closed only after every server thread has ended, so no thread reads from or
    // shuts down a number that has already been reused.
    for (int fd : m_connections)
        ::close(fd);
    m_listener.close();
}

void FakeP2SServer::accept_loop() {
    while (m_listener.wait_readable()) {
        const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept, for instance from a client that already went away, just waits again.
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        // This is checked under the same lock as stop's shutdown pass, so no connection can slip
        // in afterwards and keep a thread blocked.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        // m_connections is never pruned: it counts every connection accepted so far, which is what
        // connection_count and wait_for_connections report.
        m_connections.push_back(fd);
        m_servers.emplace_back([this, fd] { serve(fd); });
        m_changed.notify_all();
    }
}

void FakeP2SServer::serve(int fd) {
    const P2SMessage::Rules& rules =
        m_dialect == Dialect::p2s ? P2SMessage::kP2S : P2SMessage::kP2PS;
    for (;;) {
        P2SMessage::Received message =
            P2SMessage::receive(fd, rules, P2SSocketIO::Clock::now() + kReadPatience);
        Received r;
        // A header read that failed with ret 0 is taken as the client closing between messages,
        // which is not counted as a rejection.
        const bool closed = message.status == P2SMessage::Status::header_failed && message.ret == 0;
        bool ok = message.status == P2SMessage::Status::ok;
        if (ok) {
            r.version = message.header.version;
            r.sequence = message.header.sequence;
            r.body = std::move(message.body);
            ok = parse(r);
        }
        if (!ok) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Failures caused by stop's shutdown are not counted either.
            if (!closed && !m_stopping)
                ++m_rejected;
            m_changed.notify_all();
            break;
        }
        Reply reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // reply_for, and so the responder, runs under m_mutex: a responder must not call this
            // server's own locked accessors, and the reply is chosen and the message recorded in
            // one step.
            reply = reply_for(r);
            m_received.push_back(std::move(r));
            m_changed.notify_all();
        }
        // A closing reply sends nothing and ends the connection.
        if (reply.action == Reply::Action::close)
            break;
        if (reply.delay.count() > 0)
            std::this_thread::sleep_for(reply.delay);
        // A silent reply sends nothing, and the loop reads the next message; a send cut short ends
        // the connection.
        if (reply.action == Reply::Action::answer &&
            P2SSocketIO::send_all(fd, reply.message.data(), reply.message.size(),
                                  P2SSocketIO::Clock::now() + kReplyTimeout) < reply.message.size())
            break;
    }
    // The descriptor stays open until stop(), so it cannot be reused under stop()'s shutdown.
    ::shutdown(fd, SHUT_RDWR);
}

bool FakeP2SServer::parse(Received& r) const {
    ByteBuffer in(r.body.data(), static_cast<int32_t>(r.body.size()));
    // A P2PS body starts with a single type-id byte.
    if (m_dialect == Dialect::p2ps) {
        uint8_t id = 0;
        if (!in.read_u8(id))
            return false;
        r.type_id = id;
    } else if (r.version < kP2STypedVersion) {
        // A named body holds a u32 name length, from 1 to kP2SMaxNameLength and no more than what
        // remains, then the name.
        uint32_t name_length = 0;
        if (!in.read_u32(name_length) || name_length < 1 || name_length > kP2SMaxNameLength ||
            name_length > static_cast<uint32_t>(in.remaining()))
            return false;
        r.name.resize(name_length);
        in.read_bytes(r.name.data(), static_cast<int32_t>(name_length));
    } else {
        // The u16 after the tag is read only to step over it; its value does not affect the
        // result.
        uint16_t zero = 0;
        uint16_t type = 0;
        if (!(in.read_u32(r.tag) && in.read_u16(zero) && in.read_u16(type)))
            return false;
        // The type is read unsigned and stored as int16, so 0xFFFF becomes -1.
        r.type_id = static_cast<int16_t>(type);
    }
    // Everything after the parsed prefix, possibly nothing, becomes the params.
    r.params.assign(r.body.begin() + in.position(), r.body.end());
    return true;
}

FakeP2SServer::Reply FakeP2SServer::reply_for(const Received& r) const {
    // A responder overrides every table, the default reply included.
    if (m_responder)
        return m_responder(r);
    // Only named messages carry a name; typed and P2PS messages are looked up by type id.
    if (!r.name.empty()) {
        auto it = m_named_replies.find(r.name);
        if (it != m_named_replies.end())
            return it->second;
    } else {
        auto it = m_typed_replies.find(r.type_id);
        if (it != m_typed_replies.end())
            return it->second;
    }
    return m_default_reply;
}

void FakeP2SServer::set_reply(const std::string& name, Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_named_replies[name] = std::move(reply);
}

void FakeP2SServer::set_reply(int type_id, Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_typed_replies[type_id] = std::move(reply);
}

void FakeP2SServer::set_default_reply(Reply reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default_reply = std::move(reply);
}

void FakeP2SServer::set_responder(std::function<Reply(const Received&)> responder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

std::vector<FakeP2SServer::Received> FakeP2SServer::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

size_t FakeP2SServer::received_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received.size();
}

size_t FakeP2SServer::connection_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

size_t FakeP2SServer::rejected_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rejected;
}

bool FakeP2SServer::wait_for_received(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts the messages recorded across all connections, not per connection.
    return m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
}

bool FakeP2SServer::wait_for_connections(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_connections.size() >= count; });
}

}  // namespace tarn::test
