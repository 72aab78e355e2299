// distnode as a whole program: start-up, the three ports, clean stops and start-up failures.
#include <arpa/inet.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using std::chrono::seconds;
using test::DistnodeRun;
using test::kRunAdminPort;
using test::kRunMonitorPort;
using test::kRunUploadPort;
using test::ProgramProcess;
using test::RuntimeTree;

const auto kDeadline = seconds(30);
// A first word that is no protocol version: the upload port drops such a peer at once.
const std::string kBadVersion("\x07\0\0\0", 4);

// A socket listening on ip:port for as long as the test holds it.
class PortHolder {
public:
    PortHolder(const char* ip, uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        m_ok =
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~PortHolder() { ::close(m_fd); }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Connects, sends `hello` and expects the server to close the connection (the monitor listener
// accepts and closes until its sessions are served; the upload and admin ports close on a bad
// version).
bool connection_is_accepted_and_closed(uint16_t port, const std::string& hello = "") {
    test::RawLink link(port);
    return link.connected() && link.send(hello) && link.ended_without_answer(10000);
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class DistnodeTest : public test::DistnodeRunTest {
protected:
    void SetUp() override {
        DistnodeRunTest::SetUp();
        if (IsSkipped())
            return;
        m_run->write_config("");
    }
};

TEST_F(DistnodeTest, ServesItsPortsAndStopsCleanlyOnTermAndInterrupt) {
    for (int sig : {SIGTERM, SIGINT}) {
        std::string why;
        ASSERT_TRUE(m_run->launch_as_is() && m_run->wait_running(why, kDeadline)) << why;
        ProgramProcess& node = m_run->node();
        EXPECT_TRUE(connection_is_accepted_and_closed(kRunUploadPort, kBadVersion));
        EXPECT_TRUE(connection_is_accepted_and_closed(kRunAdminPort, kBadVersion));
        // A monitor command announcing a body above 4096 bytes ends the connection.
        EXPECT_TRUE(
            connection_is_accepted_and_closed(kRunMonitorPort, std::string("\x01\x10\0\0", 4)));
        // The 1000 ms clock timer keeps firing.
        EXPECT_TRUE(node.wait_for_output("current time updated now.", kDeadline));

        ASSERT_EQ(0, m_run->stop(kDeadline, sig)) << sig;
        const std::string out = node.stdout_text();
        EXPECT_NE(std::string::npos, out.find("exit event loop requested by user!!")) << out;
        const size_t one = out.find("stoped 1");
        const size_t ten = out.find("stoped 10");
        EXPECT_NE(std::string::npos, one);
        EXPECT_NE(std::string::npos, ten);
        EXPECT_LT(one, ten);
        // Started from this directory, the program still found ../conf from its own bin/.
        EXPECT_EQ(std::string::npos, out.find("Cannot bind"));
        // Without a server id key the registry is told nothing, once the service runs and
        // before it stops; the dynamic configuration is created once.
        const size_t running = out.find(test::kRunningLine);
        const size_t on = out.find("server id key is null so can not notice_service_on");
        const size_t off = out.find("server id key is null so can not notice_service_off");
        EXPECT_LT(running, on);
        EXPECT_NE(std::string::npos, on);
        EXPECT_LT(off, one);
        EXPECT_EQ(std::string::npos, out.find("already created")) << out;
    }
}

TEST_F(DistnodeTest, CrashLeavesAReportBesideTheProgramAndStillKills) {
    std::string why;
    ASSERT_TRUE(m_run->launch_as_is() && m_run->wait_running(why, kDeadline)) << why;
    EXPECT_EQ(128 + SIGSEGV, m_run->stop(kDeadline, SIGSEGV))
        << "the process dies of the signal it got";
    std::ifstream in(m_run->tree().path("bin/distnode.RPT"));
    ASSERT_TRUE(in.good()) << "no bin/distnode.RPT";
    const std::string report((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, report.find("ACCESS_VIOLATION")) << report;
}

TEST_F(DistnodeTest, StartupFailuresStopWithTheirCodes) {
    struct Case {
        const char* name;
        std::function<void(RuntimeTree&)> prepare;
        const char* ip_held;  // listening on (ip, port) during the run, or null
        uint16_t port_held;
        uint32_t code;
        const char* message;
    };
    const Case cases[] = {
        {"no-conf", [](RuntimeTree& t) { t.remove("conf/distserver.conf"); }, nullptr, 0, 10002,
         "failed to load configuration."},
        {"upload-taken", nullptr, "0.0.0.0", kRunUploadPort, 10004,
         "failed to intialize upload server socket."},
        {"upload-zero",
         [](RuntimeTree& t) {
             t.write("conf/distserver.conf", "distserver.upload.server.port=0\n");
         },
         nullptr, 0, 10004, "failed to intialize upload server socket."},
        {"admin-taken", nullptr, "0.0.0.0", kRunAdminPort, 10005,
         "failed to intialize admin server socket."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.prepare)
            c.prepare(m_run->tree());
        std::unique_ptr<PortHolder> holder;
        if (c.ip_held != nullptr) {
            holder = std::make_unique<PortHolder>(c.ip_held, c.port_held);
            ASSERT_TRUE(holder->ok());
        }
        ASSERT_TRUE(m_run->launch_as_is());
        ProgramProcess& node = m_run->node();
        ASSERT_TRUE(node.wait_exit(kDeadline));
        EXPECT_EQ(1, node.exit_code());
        EXPECT_EQ(std::string(c.message) + "\n", node.stderr_text());
        const std::string out = node.stdout_text();
        EXPECT_NE(std::string::npos, out.find("terminateService !:" + std::to_string(c.code)))
            << out;
        EXPECT_EQ(std::string::npos, out.find("is running.")) << out;
        if (c.code == 10002) {
            EXPECT_EQ(std::string::npos, out.find("succeed to bind port")) << "no listener opened";
        }
    }
}

// Any local user can listen on a loopback port first. The notification pipe takes whatever port
// is free; the monitor port is fixed, so the server runs without it rather than not at all.
TEST_F(DistnodeTest, LoopbackPortsALocalUserTookFirstDoNotStopTheStart) {
    const PortHolder old_pipe_port("127.0.0.1", 7351);
    const PortHolder monitor_port("0.0.0.0", kRunMonitorPort);
    ASSERT_TRUE(old_pipe_port.ok() && monitor_port.ok());
    std::string why;
    ASSERT_TRUE(m_run->launch_as_is() && m_run->wait_running(why, kDeadline)) << why;
    EXPECT_TRUE(connection_is_accepted_and_closed(kRunUploadPort, kBadVersion));
    EXPECT_TRUE(connection_is_accepted_and_closed(kRunAdminPort, kBadVersion));
    ASSERT_EQ(0, m_run->stop(kDeadline));
    const std::string out = m_run->node().stdout_text();
    EXPECT_NE(std::string::npos, out.find("Cannot bind to port 7352 and errno is 98")) << out;
    EXPECT_NE(std::string::npos, out.find("is taken by another program; running without it"))
        << out;
    EXPECT_EQ(1u, count_of(out, "Cannot bind")) << out;
}

TEST_F(DistnodeTest, SecondInstanceOnTheSameUploadPortStopsAndTheFirstKeepsServing) {
    std::string why;
    ASSERT_TRUE(m_run->launch_as_is() && m_run->wait_running(why, kDeadline)) << why;

    const std::unique_ptr<ProgramProcess> second = m_run->spawn({});
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(second->wait_exit(kDeadline));
    EXPECT_EQ(1, second->exit_code());
    EXPECT_EQ("failed to intialize upload server socket.\n", second->stderr_text());
    const std::string out = second->stdout_text();
    EXPECT_NE(std::string::npos, out.find("Cannot bind to port 18000 and errno is 98")) << out;
    EXPECT_NE(std::string::npos, out.find("请重新指定下载绑定端口，谢谢！")) << out;

    EXPECT_TRUE(m_run->node().running());
    EXPECT_TRUE(connection_is_accepted_and_closed(kRunUploadPort, kBadVersion));
    EXPECT_EQ(0, m_run->stop(kDeadline));
}

// The workers that wait on their queues between jobs are woken by the stop: with those waits
// set far beyond the test's patience, a clean stop still ends within it.
TEST_F(DistnodeTest, StopWakesTheWorkersWaitingOnTheirQueues) {
    m_run->write_config(
        "distserver.cid.downtimes.action.queue.empty.waitms=600000\n"
        "distserver.p2psession.log.queue.empty.waitms=600000\n"
        "distserver.query.online.peerrc.count.enabled=1\n");
    std::string why;
    ASSERT_TRUE(m_run->launch_as_is() && m_run->wait_running(why, kDeadline)) << why;
    ProgramProcess& node = m_run->node();
    ASSERT_TRUE(node.wait_for_output("query peerRc count handler thread started now.", kDeadline));

    ASSERT_EQ(0, m_run->stop(kDeadline));
    const std::string out = node.stdout_text();
    for (const char* stopped :
         {"stat-hub handler thread stopped.", "query peerRc count handler thread stopped.",
          "p2psession logger stopped.", "stoped 10"}) {
        EXPECT_NE(std::string::npos, out.find(stopped)) << stopped;
    }
}

TEST_F(DistnodeTest, RestartsRightAfterAStop) {
    for (int run = 0; run < 2; ++run) {
        std::string why;
        ASSERT_TRUE(m_run->launch_as_is() && m_run->wait_running(why, kDeadline)) << why;
        EXPECT_EQ(0, m_run->stop(kDeadline)) << run;
    }
}

// Reads one named section of an ELF64 file.
std::string elf_section(const std::string& path, const std::string& wanted) {
    std::ifstream in(path, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < sizeof(Elf64_Ehdr))
        return {};
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shoff + size_t(eh.e_shnum) * sizeof(Elf64_Shdr) > image.size() ||
        eh.e_shstrndx >= eh.e_shnum) {
        return {};
    }
    auto header = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    const Elf64_Shdr names = header(eh.e_shstrndx);
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = header(i);
        if (names.sh_offset + sh.sh_name < image.size() &&
            wanted == image.c_str() + names.sh_offset + sh.sh_name &&
            sh.sh_offset + sh.sh_size <= image.size()) {
            return image.substr(sh.sh_offset, sh.sh_size);
        }
    }
    return {};
}

TEST(DistnodeVersionTest, BinaryCarriesItsVersionRecord) {
    const std::string record = elf_section(DISTNODE_PATH, ".tarn_version");
    ASSERT_EQ(8u, record.size());
    uint32_t words[2];
    std::memcpy(words, record.data(), 8);
    EXPECT_EQ((TARN_VERSION_MAJOR << 16) | TARN_VERSION_MINOR, words[0]);
    EXPECT_EQ((TARN_VERSION_PATCH << 16) | TARN_VERSION_TWEAK, words[1]);
}

}  // namespace
}  // namespace tarn
