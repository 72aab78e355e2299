#pragma once
// A tiny admin server for the distctl tests: it listens on 127.0.0.1 (kernel-chosen port),
// takes one connection, and for each request it reads answers as scripted, with literal frames.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

using Bytes = std::vector<uint8_t>;

class FakeAdminServer {
public:
    struct Step {
        enum class Action { answer, close, stall };
        Action action;
        Bytes frame;  // for answer
        // Done when the request is in, before the answer goes out: what the server does.
        std::function<void()> effect = nullptr;
    };
    static Step answer(Bytes frame, std::function<void()> effect = nullptr) {
        return {Step::Action::answer, std::move(frame), std::move(effect)};
    }
    // Closes the connection instead of answering.
    static Step close() { return {Step::Action::close, {}}; }
    // Never answers; waits until the client gives up and closes.
    static Step stall() { return {Step::Action::stall, {}}; }

    explicit FakeAdminServer(std::vector<Step> script);
    ~FakeAdminServer();
    FakeAdminServer(const FakeAdminServer&) = delete;
    FakeAdminServer& operator=(const FakeAdminServer&) = delete;

    uint16_t port() const { return m_port; }
    // The requests received, whole frames; complete once the client has finished (call after
    // the run under test returned).
    const std::vector<Bytes>& requests();

private:
    void serve();

    int m_listener = -1;
    uint16_t m_port = 0;
    std::vector<Step> m_script;
    std::vector<Bytes> m_requests;
    std::thread m_thread;
};

// A port on 127.0.0.1 that refuses connections: bound, never listening, for as long as the
// object lives.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace tarn::test
