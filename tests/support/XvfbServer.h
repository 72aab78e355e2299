#pragma once
// A virtual X server for tests that need real X windows: Xvfb picks a free display number
// itself (-displayfd) and is stopped when the object goes. Only the server process is handled
// here; the tests connect to display() with their own X client code.
#include <sys/types.h>

#include <string>

namespace tarn::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts the server and waits until it accepts connections. False with the reason when no
    // server could be started (Xvfb missing, or it gave up).
    bool start(std::string& why);
    void stop();

    // ":N", empty until start() succeeded.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

}  // namespace tarn::test
