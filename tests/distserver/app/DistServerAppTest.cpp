/*
 * Tests how DistServerApp turns configuration into settings and objects, and how it opens its
 * sockets. Apps are built from a ConfigReader filled with set_int/set_string or parsed text, from
 * a loaded file, or with no configuration at all to get defaults. The clock tests drive the app's
 * own steady clock through clock(). The socket tests use ephemeral loopback ports held by
 * HeldPort, so that a port is either known taken or was just free.
 */
#include "distserver/app/DistServerApp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "common/DynamicConfiguration.h"
#include "common/SocketIo.h"
#include "distserver/hub/MovieUnionClient.h"
#include "distserver/upload/UploadService.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

// Returns the address in network byte order. Text that inet_pton cannot parse leaves the zeroed
// address, so the result is 0.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

ConfigReader parsed(const std::string& text) {
    ConfigReader config;
    config.parse(text);
    return config;
}

// A listening socket on an ephemeral loopback port, closed on destruction.
struct HeldPort {
    // The descriptor is made by the member initializer before the constructor body binds it to
    // port 0.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    HeldPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        // Listening keeps the port taken for as long as the object lives.
        EXPECT_EQ(0, ::listen(fd, 4));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // Closing the socket frees the port, which is what BindIpZeroMeansAllInterfaces relies on.
    ~HeldPort() { ::close(fd); }
};

TEST(DistServerAppTest, LoadConfigReadsStartUpKeysAndPublishingServers) {
    test::TempDir dir;
    // Server 1 has no port key, and the speed-diff key overrides its default.
    const std::string file = dir.write("distserver.conf",
                                       "distserver.pub.server.number=2\n"
                                       "distserver.pub.server.0.ip=10.1.1.1\n"
                                       "distserver.pub.server.0.port=81\n"
                                       "distserver.pub.server.1.ip=10.1.1.2\n"
                                       "distserver.upload.policy.slow.peers.speed.diff.kb=75\n");
    ConfigReader config;
    ASSERT_TRUE(DistServerApp::load_config(file, config));
    DistServerApp app(config, file);
    EXPECT_EQ(file, app.get_config_file_name());
    ASSERT_EQ(2u, app.get_pub_servers().size());
    EXPECT_EQ("10.1.1.1", app.get_pub_servers()[0].m_ip);
    EXPECT_EQ(81, app.get_pub_servers()[0].m_port);
    EXPECT_EQ("10.1.1.2", app.get_pub_servers()[1].m_ip);
    // A missing per-server port reads as 0.
    EXPECT_EQ(0, app.get_pub_servers()[1].m_port);
    EXPECT_EQ(75, app.get_slow_peers_speed_diff_kb());
    // With no key in the file, ignore_nocid_sessions is 1.
    EXPECT_EQ(1, app.get_ignore_nocid_sessions());

    ConfigReader none;
    // A missing file makes load_config fail. An app built from the empty config then falls back to
    // a speed diff of 60.
    EXPECT_FALSE(DistServerApp::load_config(dir.path() + "/nothing.conf", none));
    EXPECT_EQ(60, DistServerApp(none).get_slow_peers_speed_diff_kb());
    // An empty file name is refused as well.
    EXPECT_FALSE(DistServerApp::load_config("", none));
}

TEST(DistServerAppTest, ClientVersionRules) {
    struct Case {
        const char* conf;
        uint32_t version;
        bool allowed;
    };
    const char* gui_lt =
        "distserver.davariredud.gui.version=60000\n"
        "distserver.davariredud.gui.version.policy=3\n";
    const char* web_eq =
        "distserver.davariredud.web.version=30000\n"
        "distserver.davariredud.web.version.policy=1\n";
    const char* gui_ge =
        "distserver.davariredud.gui.version=60000\n"
        "distserver.davariredud.gui.version.policy=2\n";
    const char* web_le =
        "distserver.davariredud.web.version=30000\n"
        "distserver.davariredud.web.version.policy=4\n";
    const char* gui_bad = "distserver.davariredud.gui.version.policy=9\n";
    // With no rules, 40000..49999 are refused and 39999, 50000 and 0 are allowed. With policy 3,
    // 59999 passes and 60000 fails; policy 2 is the reverse. Policies 1 and 4 on the web version
    // allow 30000 but refuse 30001. With the unrecognised policy 9, 50000 is still refused and 100
    // is allowed.
    const Case cases[] = {
        {"", 45000, false},     {"", 40000, false},      {"", 49999, false},
        {"", 39999, true},      {"", 50000, true},       {"", 0, true},
        {gui_lt, 59999, true},  {gui_lt, 60000, false},  {gui_lt, 1000, true},
        {web_eq, 30000, true},  {web_eq, 30001, false},  {web_eq, 70000, true},
        {gui_ge, 60000, true},  {gui_ge, 59999, false},  {web_le, 30000, true},
        {web_le, 30001, false}, {gui_bad, 50000, false}, {gui_bad, 100, true},
    };
    test::TempDir dir;
    for (const Case& c : cases) {
        ConfigReader config;
        // One file name is rewritten for each case, and load_config's result is not checked.
        DistServerApp::load_config(dir.write("v.conf", c.conf), config);
        const DistServerApp app(config);
        EXPECT_EQ(c.allowed, app.check_client_version(c.version)) << c.conf << c.version;
    }
}

TEST(DistServerAppTest, ExternalIpList) {
    // The default external ip "0" yields 0 for index 0.
    EXPECT_EQ(0u, DistServerApp().get_external_ip(0)) << "default external ip \"0\"";
    DistServerApp given(parsed("distserver.external.ip.0=1.2.3.4\n"));
    EXPECT_EQ(ip("1.2.3.4"), given.get_external_ip(0));
    // A second call gives the same address, because each call reads it again rather than taking it
    // from storage.
    EXPECT_EQ(ip("1.2.3.4"), given.get_external_ip(0)) << "not stored, taken again";
    DistServerApp app(
        parsed("distserver.external.ip.0=1.2.3.4\ndistserver.external.ip.number=0\n"));
    EXPECT_EQ(0u, app.get_external_ip(0));

    app.add_external_ip(0);
    app.add_external_ip(0xFFFFFFFFu);
    // Neither 0 nor 0xFFFFFFFF is added to the list.
    EXPECT_EQ(0u, app.get_external_ip(0));
    app.add_external_ip(ip("5.6.7.8"));
    app.add_external_ip(ip("5.6.7.8"));
    app.add_external_ip(ip("9.9.9.9"));
    EXPECT_EQ(ip("5.6.7.8"), app.get_external_ip(0));
    EXPECT_EQ(ip("9.9.9.9"), app.get_external_ip(1));
    EXPECT_EQ(0u, app.get_external_ip(2));
    // Indexes past the end, and negative ones, give 0.
    EXPECT_EQ(0u, app.get_external_ip(-1));

    DistServerApp bound(parsed("distserver.upload.server.bind.ip=10.0.0.9\n"));
    // With no external list, the upload bind ip serves as the one stored address.
    EXPECT_EQ(ip("10.0.0.9"), bound.get_external_ip(0));
    EXPECT_EQ(0u, bound.get_external_ip(1)) << "one stored address";
    DistServerApp garbage(parsed("distserver.upload.server.bind.ip=not-an-ip\n"));
    // A bind ip that does not parse gives 0.
    EXPECT_EQ(0u, garbage.get_external_ip(0));
}

TEST(DistServerAppTest, PubDir) {
    struct Case {
        const char* collect;
        const char* dirs;
        std::string expected;
    };
    // A collect dir wins and gets a trailing slash. Otherwise the first entry of the
    // semicolon-separated list is used, with backslashes turned into slashes and no second
    // trailing slash. An empty list gives "".
    const Case cases[] = {
        {"/pub", "/a;/b", "/pub/"},
        {"", "/a/;/b", "/a/"},
        {"", "d:\\films;/b", "d:/films/"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        ConfigReader config;
        config.set_string("distserver.seedfile.collect.pub.dir.list", c.collect);
        config.set_string("distserver.seedfile.dir.list", c.dirs);
        const DistServerApp app(config);
        EXPECT_EQ(c.expected, app.get_pub_dir()) << c.collect << "|" << c.dirs;
    }
}

TEST(DistServerAppTest, SpeedLevelChangesAtMostOncePerMinuteOnTheApplicationClock) {
    DistServerApp app;
    app.clock().set_steady_seconds(100000);
    // The first change is accepted at once.
    app.set_speed_level(2);
    EXPECT_EQ(2, app.get_speed_level());
    app.clock().set_steady_seconds(100060);
    app.set_speed_level(1);
    // Exactly 60 seconds later the change is still refused. At 61 seconds it goes through, so more
    // than 60 seconds must pass.
    EXPECT_EQ(2, app.get_speed_level());
    app.clock().set_steady_seconds(100061);
    app.set_speed_level(1);
    EXPECT_EQ(1, app.get_speed_level());
    app.clock().set_steady_seconds(50);  // clock went backwards
    // A clock that reads earlier than the last change refuses the change.
    app.set_speed_level(0);
    EXPECT_EQ(1, app.get_speed_level());
}

// The per-directory publishing settings, the movie registry client and the subsystems are made
// from the configuration the application is built with.
TEST(DistServerAppTest, ObjectsAreMadeFromTheConfigurationTheApplicationIsBuiltWith) {
    test::TempDir dir;
    const std::string root = dir.write("published.conf", "distfiles.pub.active=7\n");
    ConfigReader config;
    // The dynamic configuration is read from this file; its one key is checked below.
    config.set_string("distserver.dynamic.conf.file", root.c_str());
    config.set_string("distserver.movie.union.server.ip", "10.0.0.9");
    config.set_int("distserver.movie.union.server.port", 4321);
    config.set_int("distserver.sendfile.thread.number", 3);
    DistServerApp app(config);
    EXPECT_EQ(3, app.upload_service().sendfile_pool().thread_count());
    // Building the app creates the session logger without starting it.
    EXPECT_FALSE(app.upload_service().session_logger().is_running()) << "built, not started";
    EXPECT_EQ(7, app.dyna_conf().get_int("", "distfiles.pub.active", 0));
    // The name is reported without its directory.
    EXPECT_EQ("published.conf", app.dyna_conf().dir_conf_filename());
    EXPECT_EQ("10.0.0.9", app.movie_registry().host());
    EXPECT_EQ(4321, app.movie_registry().port());
}

TEST(DistServerAppTest, SettingsAreReadOnceAndForwardedToTheirModules) {
    const DistServerApp app;
    // With no configuration, these are the built-in defaults.
    EXPECT_EQ(0x000500F1u, app.get_product_version());
    EXPECT_EQ(3, app.get_max_refused_times());
    EXPECT_EQ("/data/repeat_file/", app.get_repeat_file_dir());

    ConfigReader config;
    config.set_int("distserver.upload.policy.max.connections", 0);
    config.set_int("distserver.product.major.version", 0);
    config.set_int("distserver.upload.policy.max.refused.times", 0);
    config.set_int("distserver.upload.policy.send.by.sendfile", 2);
    config.set_int("distserver.upload.policy.check.p2p50.block.range", 2);
    DistServerApp conf(config);
    EXPECT_EQ(0, conf.get_max_connections());
    // The same max_connections value reaches both the upload and the catalogue settings.
    EXPECT_EQ(0, conf.upload_settings().max_connections);
    EXPECT_EQ(0, conf.catalogue_settings().max_connections);
    // The major version lands in the top 16 bits, so setting it to 0 clears them.
    EXPECT_EQ(0u, conf.get_product_version() >> 16);
    // A max refused times of 0 falls back to the default of 3.
    EXPECT_EQ(3, conf.get_max_refused_times());
    EXPECT_FALSE(conf.is_send_by_sendfile()) << "only the value 1 enables it";
    EXPECT_TRUE(conf.is_check_p2p50_block_range()) << "any non-zero value enables it";

    // A later change of the configuration changes nothing: the settings are read once.
    conf.config().set_int("distserver.upload.policy.max.connections", 9);
    // Still 0, because max_connections was taken when the app was built.
    EXPECT_EQ(0, conf.get_max_connections());
}

TEST(DistServerAppTest, NotifyPipeCarriesRecordsFromTheWriteEnd) {
    DistServerApp app;
    // Creates a connected pair of IPv4 sockets that serves as the notification channel.
    ASSERT_TRUE(app.create_notify_pipe());
    const int r = app.get_notify_read_socket();
    const int w = app.get_notify_write_socket();
    sockaddr_in reader{}, writer_peer{};
    socklen_t len = sizeof reader;
    ::getsockname(r, reinterpret_cast<sockaddr*>(&reader), &len);
    len = sizeof writer_peer;
    ::getpeername(w, reinterpret_cast<sockaddr*>(&writer_peer), &len);
    // The read end's local port equals the write end's peer port, so the write end is connected to
    // the read end.
    EXPECT_EQ(reader.sin_port, writer_peer.sin_port);

    ASSERT_EQ(5, app.write_notify_record("hello", 5));
    char buf[5];
    // recv_exact returns 1 once all 5 bytes have arrived.
    ASSERT_EQ(1, recv_exact(r, buf, 5));
    EXPECT_EQ("hello", std::string(buf, 5));
}

TEST(DistServerAppTest, TakenPortsFailTheListeners) {
    HeldPort held;
    test::LogCapture log("DistServerApp");
    ConfigReader config;
    config.set_int("distserver.upload.server.port", held.port);
    config.set_string("distserver.upload.server.bind.ip", "127.0.0.1");
    DistServerApp app(config);
    // The bind fails on the held port, and the upload socket stays at -1.
    EXPECT_FALSE(app.init_upload_server_socket(false));
    EXPECT_EQ(-1, app.get_upload_server_socket());
    const std::string bind_line = "Cannot bind to port " + std::to_string(held.port);
    // The bind failure is logged exactly once, followed by the operator hint line.
    EXPECT_EQ(1u, log.count(bind_line));
    EXPECT_TRUE(log.contains("请重新指定下载绑定端口，谢谢！"));

    DistServerApp no_port(parsed("distserver.admin.server.port=-5\n"));
    // A negative admin port is refused, and a missing-port message is logged.
    EXPECT_FALSE(no_port.init_admin_server_socket(false));
    EXPECT_TRUE(log.contains("admin server port not specifed in configuration file!!"));
}

TEST(DistServerAppTest, BindIpZeroMeansAllInterfaces) {
    struct Case {
        const char* bind_ip;
        const char* bound;
    };
    for (Case c : {Case{"", "0.0.0.0"}, Case{"0", "0.0.0.0"}, Case{"127.0.0.1", "127.0.0.1"}}) {
        ConfigReader config;
        config.set_string("distserver.upload.server.bind.ip", c.bind_ip);
        // Port 0 in the key is refused, so take an ephemeral one that was just free.
        uint16_t port = HeldPort().port;
        config.set_int("distserver.upload.server.port", port);
        DistServerApp app(config);
        ASSERT_TRUE(app.init_upload_server_socket(false)) << c.bind_ip;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(app.get_upload_server_socket(), reinterpret_cast<sockaddr*>(&a), &len);
        EXPECT_EQ(ip(c.bound), a.sin_addr.s_addr) << c.bind_ip;
        // The bound address is reported only for a specific ip; the wildcard bind reports 0.
        EXPECT_EQ(std::string(c.bind_ip) == "127.0.0.1" ? ip(c.bound) : 0u,
                  app.get_upload_bound_address());
    }
}

}  // namespace
}  // namespace tarn
