#pragma once
// A port on 127.0.0.1 that never completes a connection: its listening socket has a backlog of
// one, filled by a connection of its own that is never accepted, so the kernel drops further
// connection requests and a client's connect waits until its own time-out. Stands in for a
// central server that does not answer at all.
#include <cstdint>

namespace tarn::test {

class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    uint16_t port() const { return m_port; }

private:
    int m_listen_fd = -1;
    int m_filler_fd = -1;
    uint16_t m_port = 0;
};

}  // namespace tarn::test
