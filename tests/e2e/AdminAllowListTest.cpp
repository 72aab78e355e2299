// The admin port's address allow-list seen from two client addresses of one network namespace:
// a client outside the list is closed at accept and logged with its address, one inside is
// served; without a list every address is served and the start warns about it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "DistnodeRunTest.h"
#include "admin/AdminCmdQueryFileList.h"
#include "admin/AdminCommandIo.h"
#include "admin/AdminProtocol.h"
#include "common/UniqueFd.h"
#include "support/DistnodeRun.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;

constexpr uint16_t kAdminPort = test::kRunAdminPort;
constexpr const char* kInside = "10.77.0.1";
constexpr const char* kOutside = "10.77.0.2";
const auto kDeadline = seconds(30);

// A connection to the admin port from `source`.
UniqueFd connect_from(const char* source) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kAdminPort);
    ::inet_pton(AF_INET, kInside, &server.sin_addr);
    timeval tv{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        return UniqueFd();
    }
    return fd;
}

// True when the file list query from `source` is answered.
bool served(const char* source) {
    UniqueFd fd = connect_from(source);
    if (!fd)
        return false;
    AdminCmdQueryFileList query;
    query.m_by_what = 3;
    AdminCommandPtr answer = AdminCommandIo::send_command(fd.get(), query, 20000);
    return answer && answer->type_id() == kAdminQueryListResp;
}

// True when the server ends a connection from `source` without a word.
bool closed_at_once(const char* source) {
    UniqueFd fd = connect_from(source);
    if (!fd)
        return false;
    char c;
    const ssize_t r = ::recv(fd.get(), &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

class AdminAllowListTest : public test::DistnodeRunTest {
protected:
    void SetUp() override {
        DistnodeRunTest::SetUp();
        if (IsSkipped())
            return;
        for (const char* address : {kInside, kOutside}) {
            const std::string command =
                "ip addr add " + std::string(address) + "/32 dev lo 2>/dev/null";
            if (std::system(command.c_str()) != 0)
                GTEST_SKIP() << "cannot add " << address << " to the test's network";
        }
        m_run->tree().write("films/demo.bin", test::patterned_content(100000, 1));
    }

    void start(const std::string& allow) {
        std::string why;
        ASSERT_TRUE(m_run->start(allow, why)) << why;
    }
    std::string log() const { return m_run->node().stdout_text(); }
};

TEST_F(AdminAllowListTest, OnlyListedAddressesAreServed) {
    // A bad entry is left out without opening the port to everybody.
    start("distserver.admin.allow=192.168.0.0/16; 10.77.0.1 ;10.77.0.300\n");
    EXPECT_TRUE(closed_at_once(kOutside));
    EXPECT_TRUE(served(kInside));
    EXPECT_TRUE(
        m_run->node().wait_for_output(std::string("admin client ") + kOutside + ":", kDeadline));
    EXPECT_NE(std::string::npos, log().find("is not in distserver.admin.allow, connection closed"));
    EXPECT_NE(std::string::npos, log().find("'10.77.0.300' is not an IPv4 address or CIDR block"));
    EXPECT_EQ(std::string::npos, log().find("accepts connections from any address"));
    // The refused client took nothing from the served ones.
    EXPECT_TRUE(served(kInside));
    EXPECT_EQ(0, m_run->stop(kDeadline));

    start("distserver.admin.allow=10.77.0.0/30\n");
    EXPECT_TRUE(served(kOutside));
    EXPECT_TRUE(served(kInside));
}

TEST_F(AdminAllowListTest, WithoutAListEveryAddressIsServedAndTheStartWarns) {
    start("");
    EXPECT_TRUE(served(kOutside));
    EXPECT_TRUE(served(kInside));
    EXPECT_NE(std::string::npos, log().find("the admin port accepts connections from any address"))
        << log();
}

}  // namespace
}  // namespace tarn
