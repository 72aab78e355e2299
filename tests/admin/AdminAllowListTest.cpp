// Which addresses an admin allow-list text admits.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distserver/admin/AdminServerEvent.h"

namespace tarn {
namespace {

uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(1, ::inet_pton(AF_INET, text, &a)) << text;
    return a.s_addr;
}

TEST(AdminAllowListTest, AdmitsExactlyTheListedAddressesAndBlocks) {
    struct Case {
        const char* list;
        std::vector<const char*> admitted;
        std::vector<const char*> refused;
    };
    const Case cases[] = {
        {"", {"1.2.3.4", "127.0.0.1"}, {}},
        {" ; , ", {"1.2.3.4"}, {}},
        {"10.0.0.5", {"10.0.0.5"}, {"10.0.0.4", "10.0.0.6", "127.0.0.1"}},
        {"192.168.8.0/22", {"192.168.8.0", "192.168.11.255"}, {"192.168.12.0", "192.168.7.255"}},
        // Host bits in a block do not narrow it.
        {"172.16.5.9/16", {"172.16.0.1", "172.16.255.254"}, {"172.17.0.1"}},
        {"0.0.0.0/0", {"8.8.8.8", "127.0.0.1"}, {}},
        {"10.1.1.1/32,127.0.0.1 192.168.1.0/24;",
         {"10.1.1.1", "127.0.0.1", "192.168.1.77"},
         {"10.1.1.2", "127.0.0.2"}},
        // Bad entries are left out; the good ones still count.
        {"10.0.0.300;10.0.0.0/33;10.0.0.0/;x/8;10.2.0.0/16", {"10.2.3.4"}, {"10.0.0.1"}},
        // Nothing usable: nobody, rather than everybody.
        {"localhost;10.0.0.0/-1", {}, {"127.0.0.1", "10.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const AdminAllowList list = AdminAllowList::parse(c.list);
        for (const char* a : c.admitted)
            EXPECT_TRUE(list.admits(ip(a))) << a;
        for (const char* a : c.refused)
            EXPECT_FALSE(list.admits(ip(a))) << a;
    }
}

}  // namespace
}  // namespace tarn
