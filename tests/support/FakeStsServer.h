#pragma once
// A film information server ("STS") on 127.0.0.1: reads one film description per connection,
// decrypts and keeps its body, and answers with the configured result byte.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/LoopbackTcpServer.h"

namespace tarn::test {

class FakeStsServer : public LoopbackTcpServer {
public:
    using Bytes = std::vector<uint8_t>;

    // The answer's body: 216 and the result byte unless a test wants something else.
    explicit FakeStsServer(Bytes answer = {216, 0});
    ~FakeStsServer() override;

    void set_answer(Bytes answer);
    // The decrypted bodies received so far.
    std::vector<Bytes> bodies() const;
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

protected:
    void serve(int fd) override;

private:
    mutable std::mutex m_lock;  // guards the fields below
    mutable std::condition_variable m_changed;
    Bytes m_answer;
    std::vector<Bytes> m_bodies;
};

}  // namespace tarn::test
