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

#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCommandIo.h"
#include "admincommand/AdminProtocol.h"
#include "common/UniqueFd.h"
#include "support/DistnodeRun.h"
#include "support/OperatedNode.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;

const auto kDeadline = seconds(30);

class AdminAllowListTest : public test::TwoAddressTest {
protected:
    // The admin port is reached at the first address.
    static constexpr const char* kInside = kFirst;
    static constexpr const char* kOutside = kSecond;

    void SetUp() override {
        TwoAddressTest::SetUp();
        if (IsSkipped())
            return;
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
    EXPECT_TRUE(refused(kOutside));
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
