/*
 * Answers one encrypted film description per connection. The server reads the fixed-size header,
 * checks the body length, reads the body and decrypts it with a key derived from that header. It
 * then stores the plaintext and replies with the configured answer sealed into a new message.
 * m_answer and m_bodies share m_lock, so set_answer can change the reply while the server thread
 * runs. Any failed step returns early, and the base closes the connection unanswered.
 */
#include "support/FakeStsServer.h"

#include "common/ByteBuffer.h"
#include "p2scommand/P2SCipher.h"
#include "p2scommand/P2SMessage.h"
#include "p2scommand/P2SProtocol.h"

namespace tarn::test {

FakeStsServer::FakeStsServer(Bytes answer) : m_answer(std::move(answer)) {
    start();
}

FakeStsServer::~FakeStsServer() {
    stop();
}

void FakeStsServer::set_answer(Bytes answer) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answer = std::move(answer);
}

std::vector<FakeStsServer::Bytes> FakeStsServer::bodies() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bodies;
}

bool FakeStsServer::wait_for(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_bodies.size() >= n; });
}

void FakeStsServer::serve(int fd) {
    uint8_t header[kP2SHeaderLength];
    if (read_exact(fd, header, sizeof header) != 1)
        return;
    const P2SMessage::Header parsed = P2SMessage::parse_header(header);
    // The body must be whole 16-byte blocks, at least one, and at most 1 << 24 (16777216) bytes:
    // 40 is refused, 48 accepted. This keeps a bad header from causing an unbounded allocation.
    if (parsed.body_length < 16 || parsed.body_length % 16 != 0 || parsed.body_length > 1 << 24)
        return;
    Bytes body(static_cast<size_t>(parsed.body_length));
    if (read_exact(fd, body.data(), body.size()) != 1)
        return;
    uint8_t key[P2SCipher::kKeyLength];
    P2SCipher::derive_key(header, key);
    uint32_t plain = 0;
    if (!P2SCipher::decrypt(key, body.data(), static_cast<uint32_t>(body.size()), plain))
        return;
    // decrypt reports the plaintext length in plain, and the stored body is trimmed to it.
    body.resize(plain);
    Bytes answer;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bodies.push_back(body);
        // Copied under the lock so a concurrent set_answer cannot change it while it is being
        // sent.
        answer = m_answer;
        m_changed.notify_all();
    }
    // Header, answer and 16 spare bytes. The whole size is passed to seal as capacity, and seal
    // reports the length to send in total.
    Bytes message(kP2SHeaderLength + answer.size() + 16);
    ByteBuffer out(message.data(), static_cast<int32_t>(message.size()));
    // Header words written by hand ahead of the answer; the third is the answer's length.
    out.write_u32(1);
    out.write_u32(0);
    out.write_u32(static_cast<uint32_t>(answer.size()));
    out.write_bytes(answer.data(), static_cast<int32_t>(answer.size()));
    uint32_t total = 0;
    if (P2SMessage::seal(message.data(), kP2SHeaderLength + static_cast<uint32_t>(answer.size()),
                         static_cast<uint32_t>(message.size()), true,
                         total) != P2SMessage::SealStatus::ok)
        return;
    write_all(fd, message.data(), total);
}

}  // namespace tarn::test
