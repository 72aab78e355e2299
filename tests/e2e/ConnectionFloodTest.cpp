// Floods of connections from one host against distnode with its default settings: idle
// connections to the monitor port, a reconnect flood and a burst of idle connections to the
// upload port, idle connections to an admin port without an allow-list. While each lasts, a
// well-behaved peer from another address downloads a film and an admin asks for the list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommandIo.h"
#include "distpeer/PeerDownload.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::kRunAdminPort;
using test::kRunMonitorPort;
using test::kRunUploadPort;
using test::SharedFile;

// The flooding host; the well-behaved peer and admin come from 127.0.0.1.
constexpr const char* kFlooder = "127.0.0.2";
// Generous: the point is that they are served at all while the flood lasts.
constexpr int kServedWithinMs = 20000;

// A connection from kFlooder to 127.0.0.1:port; -1 when it could not be made.
int flood_connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kFlooder, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `count` connections from one host, never sending a byte. With `reconnect`, a thread opens
// again at once every one the server closes, until the flood ends.
class Flood {
public:
    Flood(uint16_t port, int count, bool reconnect) : m_port(port) {
        for (int i = 0; i < count; ++i) {
            m_fds.push_back(flood_connect(port));
            m_made += m_fds.back() >= 0 ? 1 : 0;
        }
        if (reconnect)
            m_thread = std::thread([this] { reconnect_closed(); });
    }
    ~Flood() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Connections made at first.
    int made() const { return m_made; }
    uint64_t reconnects() const { return m_reconnects; }

private:
    void reconnect_closed() {
        std::vector<pollfd> polled(m_fds.size());
        while (!m_stop) {
            for (size_t i = 0; i < m_fds.size(); ++i)
                polled[i] = pollfd{m_fds[i], POLLIN, 0};
            if (::poll(polled.data(), polled.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].revents == 0)
                    continue;
                ::close(m_fds[i]);
                m_fds[i] = flood_connect(m_port);
                ++m_reconnects;
            }
        }
    }

    const uint16_t m_port;
    int m_made = 0;
    std::vector<int> m_fds;  // the flood thread's while it runs
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_reconnects{0};
};

class ConnectionFloodTest : public test::DistnodeRunTest {
protected:
    // A download of the whole film by a peer from 127.0.0.1; true when it arrived intact.
    bool peer_is_served(const SharedFile& f) {
        peer::DownloadOptions o;
        o.port = kRunUploadPort;
        std::memcpy(o.id, f.gcid, 20);
        o.size = f.size;
        o.packet = 65536;
        o.timeout_ms = kServedWithinMs;
        o.expected = reinterpret_cast<const uint8_t*>(f.content.data());
        const auto began = steady_clock::now();
        const peer::DownloadResult r = peer::download(o);
        // Recorded for whoever reads the output; how long is not asserted.
        std::cout << "  served in "
                  << duration_cast<milliseconds>(steady_clock::now() - began).count() << " ms\n";
        EXPECT_TRUE(r.ok) << r.error;
        return r.ok && r.bytes == f.size;
    }

    // The admin port answers a list query from 127.0.0.1 with the `files` of the catalogue.
    bool admin_is_served(size_t files) {
        test::RawLink link(kRunAdminPort);
        AdminCmdQueryFileList query;
        query.m_by_what = AdminCmdQueryFileList::kBothLists;
        AdminCommandPtr answer = AdminCommandIo::send_command(link.fd(), query, kServedWithinMs);
        if (!answer || answer->type_id() != kAdminQueryListResp)
            return false;
        return static_cast<const AdminCmdQueryListResp&>(*answer).m_items.size() == files;
    }
};

TEST_F(ConnectionFloodTest, APeerAndAnAdminAreServedWhileOneHostFloodsEachPort) {
    const SharedFile& f = m_run->share("film.bin", 3000000, 35);
    std::string why;
    ASSERT_TRUE(m_run->start("", why)) << why;

    struct Case {
        const char* name;
        uint16_t port;
        int count;
        bool reconnect;
    };
    const Case cases[] = {
        {"70 idle monitor connections", kRunMonitorPort, 70, false},
        {"reconnect flood of 200 on the upload port", kRunUploadPort, 200, true},
        {"3000 idle connections on the upload port", kRunUploadPort, 3000, false},
        {"300 idle admin connections, no allow-list", kRunAdminPort, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::cout << c.name << "\n";
        Flood flood(c.port, c.count, c.reconnect);
        EXPECT_EQ(c.count, flood.made());
        EXPECT_TRUE(peer_is_served(f));
        EXPECT_TRUE(admin_is_served(1));
        if (c.reconnect) {
            std::cout << "  " << flood.reconnects() << " reconnects\n";
        }
    }
    // The flooder's connections beyond the per-address limit were closed at once.
    EXPECT_TRUE(m_run->node().wait_for_output(
        "peer connection(s) refused: their address already held "
        "distserver.max.connections.per.address=256 sessions (the last from 127.0.0.2)",
        seconds(5)));
    EXPECT_TRUE(m_run->node().wait_for_output("admin connection(s) refused", seconds(5)));
    EXPECT_EQ(0, m_run->stop());
}

}  // namespace
}  // namespace tarn
