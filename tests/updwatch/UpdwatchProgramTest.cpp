// updwatch as a whole program in the foreground, against a fake update server answering
// QUERYVERRESP and a local HTTP server offering an installer that records how it was run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "UpdwatchRig.h"
#include "common/UniqueFd.h"
#include "platform/ServiceManager.h"
#include "support/StalledListener.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using test::eventually;
using test::Offer;
using test::UpdwatchRig;

bool process_alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

// The whole line of `text` that holds `fragment`; empty when none does.
std::string line_of(const std::string& text, const std::string& fragment) {
    const size_t at = text.find(fragment);
    if (at == std::string::npos)
        return "";
    const size_t begin = text.rfind('\n', at);
    const size_t start = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(start, text.find('\n', at) - start);
}

class UpdwatchProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(UPDWATCH_PATH) || !defined(FETCHLIB_PATH) || !defined(DISTNODE_PATH)
        GTEST_SKIP() << "updwatch, libfetchlib.so or distnode is not part of this build";
#endif
        std::string why;
        if (!test::enter_private_network(why))
            GTEST_SKIP() << why;
        m_rig = std::make_unique<UpdwatchRig>();
    }
    void TearDown() override {
        if (m_rig && process_alive(m_dist_pid))
            ::kill(m_dist_pid, SIGKILL);
    }

    // distnode installed and running as TarnDistServer in the rig's service manager.
    void start_dist_service() {
        m_rig->tree().write("conf/log4c_distserver.properties", "log4cplus.rootLogger=OFF\n");
        m_rig->tree().write("conf/distserver.conf", "distserver.upload.server.port=18000\n");
        ServiceManager scm(m_rig->scm_dir());
        ASSERT_EQ(0, scm.open());
        ServiceConfig config;
        config.service_name = "TarnDistServer";
        config.display_name = "Tarn Accelerate Service";
        config.binary_path = m_rig->tree().path("bin/distnode");
        ASSERT_EQ(0, scm.create_service(config));
        ASSERT_EQ(0, scm.start_service("TarnDistServer"));
        ASSERT_TRUE(eventually([&] { return dist_state() == kServiceRunning; }));
        ServiceStatus status;
        scm.query_status("TarnDistServer", status);
        m_dist_pid = status.pid;
    }
    uint32_t dist_state() {
        return dist_status().current_state;
    }
    ServiceStatus dist_status() {
        ServiceStatus status;
        ServiceManager(m_rig->scm_dir()).query_status("TarnDistServer", status);
        return status;
    }
    // Serves `content` as the installer and offers it; once it has been fetched the update
    // server offers the installed version, so that one failed update is not followed by the
    // next cycle's.
    void offer_once(const std::string& content) {
        UpdwatchRig& rig = *m_rig;
        rig.http().serve(UpdwatchRig::kInstallerPath, content);
        rig.offer({rig.offer_for(content, "9.0.0.0")});
        const size_t fetched = rig.http().request_lines().size();
        ASSERT_TRUE(rig.start());
        ASSERT_TRUE(rig.http().wait_for_requests(fetched + 1, std::chrono::seconds(60)))
            << rig.log();
        rig.offer({rig.offer_for(content, test::project_version())});
    }

    std::unique_ptr<UpdwatchRig> m_rig;
    pid_t m_dist_pid = 0;
};

class OfferedVersionTest : public UpdwatchProgramTest,
                           public ::testing::WithParamInterface<const char*> {};

// Any version other than the installed one, an older one included, is downloaded and installed
// after the server has been stopped.
TEST_P(OfferedVersionTest, IsDownloadedAndInstalledAfterTheServerStopped) {
    start_dist_service();
    UpdwatchRig& rig = *m_rig;
    rig.offer({rig.serve_recording_installer(GetParam())});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(eventually([&] { return rig.installer_ran(); })) << rig.log();

    // The query, from its documented layout.
    const auto received = rig.server().received();
    ASSERT_FALSE(received.empty());
    const auto& query = received.front();
    EXPECT_EQ(50, query.version);
    EXPECT_EQ(201, query.type_id);
    EXPECT_EQ(0x5EBE3F5Bu, query.tag);
    ASSERT_GE(query.params.size(), 20u);
    const std::string peerid(query.params.begin() + 4, query.params.begin() + 20);
    const std::string installed = test::project_version();
    test::Wire expected;
    expected.u32(16).text(peerid).u32(13).u32(103);
    expected.u32(static_cast<uint32_t>(installed.size())).text(installed);
    expected.u32(7).text("windows").u32(1);
    EXPECT_EQ(expected.bytes(), query.params);

    ASSERT_FALSE(rig.http().request_lines().empty());
    EXPECT_EQ("GET /tarn-setup.sh HTTP/1.1", rig.http().request_lines().front());
    const std::string installer = rig.download_dir() + "/tarn-setup.sh";
    EXPECT_EQ(installer + "\n/S\n/D=" + rig.tree().root() + "\n",
              rig.tree().read("installer.args"));
    EXPECT_NE(std::string::npos, rig.tree().read("status-at-install").find("\nstate=1\n"))
        << "the server still ran when the installer started";
    EXPECT_EQ(kServiceStopped, dist_state());
    struct stat st {};
    ASSERT_EQ(0, ::stat(installer.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(rig.download_dir().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    EXPECT_TRUE(rig.stop()) << rig.log();
    EXPECT_NE(std::string::npos, rig.log().find("Run ended!"));
}

INSTANTIATE_TEST_SUITE_P(NewerAndOlder, OfferedVersionTest, ::testing::Values("9.0.0.0", "0.9"));

TEST_F(UpdwatchProgramTest, TheInstalledVersionIsLeftAlone) {
    start_dist_service();
    UpdwatchRig& rig = *m_rig;
    rig.offer({rig.serve_recording_installer(test::project_version())});
    ASSERT_TRUE(rig.start());
    // Once the second query arrives the first cycle is over.
    ASSERT_TRUE(rig.server().wait_for_received(2, std::chrono::seconds(60))) << rig.log();
    EXPECT_TRUE(rig.http().request_lines().empty());
    EXPECT_FALSE(rig.installer_ran());
    EXPECT_EQ(kServiceRunning, dist_state());
    EXPECT_TRUE(rig.stop());
}

TEST_F(UpdwatchProgramTest, AnswersOtherThanOnePackageOfOursAreNotActedOn) {
    struct Case {
        const char* what;
        uint8_t is_succ;
        int entries;
        uint32_t package_id;
        uint32_t cid_length;
        const char* line;
    };
    const Case cases[] = {
        {"two entries", 1, 2, 103, 20, "send_query rsp size is not 1:2"},
        {"no entry", 1, 0, 103, 20, "send_query rsp size is not 1:0"},
        {"entry with a short CID", 1, 1, 103, 16, "send_query rsp size is not 1:0"},
        {"failure", 0, 1, 103, 20, "send_query rsp result == 0"},
        {"other package", 1, 1, 104, 20, "send_query rsp packageID is104"},
    };
    UpdwatchRig& rig = *m_rig;
    Offer offer = rig.serve_recording_installer("9.0.0.0");
    for (const Case& c : cases) {
        offer.package_id = c.package_id;
        offer.cid_length = c.cid_length;
        rig.offer(std::vector<Offer>(static_cast<size_t>(c.entries), offer), c.is_succ);
        ASSERT_TRUE(rig.start());
        // The line of the second cycle: the first one is over.
        EXPECT_TRUE(rig.wait_for_log(c.line, 2)) << c.what << "\n" << rig.log();
        EXPECT_TRUE(rig.stop()) << c.what;
        EXPECT_TRUE(rig.http().request_lines().empty()) << c.what;
        EXPECT_FALSE(rig.installer_ran()) << c.what;
    }
}

TEST_F(UpdwatchProgramTest, AnUnreachableServerGetsFourConnectionAttempts) {
    // Bound but not listening: every connection is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    UniqueFd guard(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    const uint16_t port = ntohs(addr.sin_port);

    UpdwatchRig& rig = *m_rig;
    rig.write_settings(port);
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.wait_for_log("send_query happen error 111")) << rig.log();
    const std::string log = rig.log();
    const std::string first_cycle = log.substr(0, log.find("send_query happen error"));
    EXPECT_EQ(4u, test::count_of(first_cycle,
                                 "connect ip : 127.0.0.1 and port : " + std::to_string(port) +
                                     " return -1 erronnum is 111"))
        << log;
    EXPECT_TRUE(rig.stop());
}

// A server that drops the connection requests: each connect gives up on its own, and a stop
// ends the attempts at once instead of after the kernel's minutes of retries.
TEST_F(UpdwatchProgramTest, ConnectsToASilentServerAreBoundedAndAStopEndsThem) {
    test::StalledListener silent;
    UpdwatchRig& rig = *m_rig;
    rig.write_settings(silent.port());
    ASSERT_TRUE(rig.start());
    const std::string refused =
        "connect ip : 127.0.0.1 and port : " + std::to_string(silent.port()) +
        " return -1 erronnum is 110";
    ASSERT_TRUE(rig.wait_for_log(refused)) << rig.log();
    ASSERT_TRUE(rig.stop()) << rig.log();
    EXPECT_EQ(1u, test::count_of(rig.log(), refused)) << rig.log();
    EXPECT_NE(std::string::npos, rig.log().find("Run ended!"));
}

// Right size, wrong content: the installer never runs and the server is not stopped for it.
TEST_F(UpdwatchProgramTest, ATamperedInstallerNeverRunsAndTheServerKeepsRunning) {
    start_dist_service();
    UpdwatchRig& rig = *m_rig;
    const Offer offer = rig.serve_recording_installer("9.0.0.0");
    std::string tampered = rig.recording_installer();
    tampered.back() = ' ';
    rig.http().serve(UpdwatchRig::kInstallerPath, tampered);
    rig.offer({offer});
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(rig.wait_for_log("down new version install file failure")) << rig.log();
    EXPECT_FALSE(rig.installer_ran());
    EXPECT_EQ(kServiceRunning, dist_state());
    EXPECT_TRUE(process_alive(m_dist_pid));
    EXPECT_TRUE(std::filesystem::is_empty(rig.download_dir()));
    EXPECT_TRUE(rig.stop());
}

// The installer's signature is fetched beside it: with an update signing key installed only an
// installer signed with that key runs, whatever identifiers the update server announces; a key
// that is there but unusable, and an http URL while a private authority is set, stop the update
// before anything is fetched.
TEST_F(UpdwatchProgramTest, WithASigningKeyOnlyAnInstallerSignedWithItRuns) {
    UpdwatchRig& rig = *m_rig;
    const test::SigningKey key;
    const test::SigningKey other;
    const std::string script = rig.recording_installer();
    const std::string tampered = script + "echo and something else\n";
    const std::string key_path = rig.tree().path("bin/update-signing-key.pem");
    const std::string sig_url = rig.http().url(std::string(UpdwatchRig::kInstallerPath) + ".sig");
    struct Case {
        const char* what;
        std::string key_file;
        std::string served;
        std::optional<std::string> signature;  // none: the signature is not found
        std::string settings;
        bool fetched;
        std::string line;
    };
    const std::string not_matching =
        "is not signed with the key " + key_path + ": the signature does not match the installer";
    const std::vector<Case> cases = {
        {"unsigned", key.public_pem(), script, std::nullopt, "", true,
         "is not signed: its signature " + sig_url + " could not be downloaded; it is deleted"},
        {"signed with another key", key.public_pem(), script, other.sign(script), "", true,
         not_matching},
        {"tampered, with identifiers to match", key.public_pem(), tampered, key.sign(script), "",
         true, not_matching},
        {"a signature of another length", key.public_pem(), script, key.sign(script) + "!", "",
         true, "could not be downloaded"},
        {"a key file that holds no key", "not a key\n", script, key.sign(script), "", false,
         "update signing key " + key_path + " holds no PEM public key"},
        {"http while a private authority is set", key.public_pem(), script, key.sign(script),
         "admin.download.ca.file=" + rig.tree().path("conf/ca.pem") + "\n", false,
         "installer URL " + rig.http().url(UpdwatchRig::kInstallerPath) +
             " is not https and admin.download.ca.file is set; it is not downloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig.tree().write("bin/update-signing-key.pem", c.key_file);
        rig.http().serve(UpdwatchRig::kInstallerPath, c.served);
        test::FakeHttpServer::Route signature;
        signature.status = c.signature ? 200 : 404;
        signature.body = c.signature.value_or("");
        rig.http().set_route(std::string(UpdwatchRig::kInstallerPath) + ".sig", signature);
        rig.offer({rig.offer_for(c.served, "9.0.0.0")});
        rig.write_settings(rig.server().port(), c.settings);
        const size_t requests = rig.http().request_lines().size();
        ASSERT_TRUE(rig.start());
        EXPECT_TRUE(rig.wait_for_log("down new version install file failure")) << rig.log();
        EXPECT_NE(std::string::npos, line_of(rig.log(), c.line).find("ERROR [SessionAdmin]"))
            << rig.log();
        EXPECT_TRUE(rig.stop());
        EXPECT_FALSE(rig.installer_ran());
        EXPECT_EQ(c.fetched, rig.http().request_lines().size() > requests);
        EXPECT_TRUE(!std::filesystem::exists(rig.download_dir()) ||
                    std::filesystem::is_empty(rig.download_dir()));
    }

    rig.tree().write("bin/update-signing-key.pem", key.public_pem());
    rig.http().serve(UpdwatchRig::kInstallerPath, script);
    rig.http().serve(std::string(UpdwatchRig::kInstallerPath) + ".sig", key.sign(script));
    rig.offer({rig.offer_for(script, "9.0.0.0")});
    rig.write_settings(rig.server().port());
    ASSERT_TRUE(rig.start());
    ASSERT_TRUE(eventually([&] { return rig.installer_ran(); })) << rig.log();
    EXPECT_NE(std::string::npos, rig.log().find("is signed with the key " + key_path)) << rig.log();
    EXPECT_TRUE(rig.stop());
}

// An installer that fails without starting again what was stopped for it (one that is not
// ours): updwatch starts the server again itself.
TEST_F(UpdwatchProgramTest, AfterAnInstallerThatFailsTheServerRunsAgain) {
    start_dist_service();
    offer_once("#!/bin/sh\n# an installer that fails before it starts anything\nexit 3\n");
    ASSERT_TRUE(m_rig->wait_for_log("ended with status 3")) << m_rig->log();
    ASSERT_TRUE(eventually([&] { return dist_state() == kServiceRunning; })) << m_rig->log();
    const pid_t restarted = dist_status().pid;
    EXPECT_NE(m_dist_pid, restarted);
    m_dist_pid = restarted;
    EXPECT_NE(std::string::npos,
              m_rig->log().find("starting service TarnDistServer again, which was stopped"))
        << m_rig->log();
    EXPECT_TRUE(m_rig->stop());
}

#ifdef INSTALLER_PATH
// The project's installer run by updwatch, which stopped the server for it: an update that fails
// early (a damaged archive) or late (after the programs were replaced) ends with the previous
// server running.
TEST_F(UpdwatchProgramTest, AFailedUpdateEndsWithThePreviousServerRunning) {
    UpdwatchRig& rig = *m_rig;
    // The installed program, told apart from the one the installer brings by a trailing mark.
    std::ofstream(rig.tree().path("bin/distnode"), std::ios::app) << "previous";
    const std::string previous = rig.tree().read("bin/distnode");
    start_dist_service();
    const std::string installer = test::read_whole_file(INSTALLER_PATH);
    struct Case {
        const char* what;
        std::string content;
        const char* reason;
    };
    const Case cases[] = {
        {"damaged", installer.substr(0, installer.size() - 1000), "the archive is damaged"},
        // The unit cannot be written over a directory.
        {"failing after the programs were replaced", installer,
         "can not install systemd/updwatch.service"},
    };
    rig.tree().write("systemd/updwatch.service/obstacle", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        offer_once(c.content);
        ASSERT_TRUE(rig.wait_for_log("ended with status 1")) << rig.log();
        EXPECT_NE(std::string::npos,
                  rig.tree().read("log/setup.log").find(std::string("setup failed: ") + c.reason))
            << rig.tree().read("log/setup.log");
        EXPECT_NE(std::string::npos, rig.log().find("stopping service TarnDistServer"));
        ASSERT_EQ(kServiceRunning, dist_state()) << rig.log();
        const pid_t restarted = dist_status().pid;
        EXPECT_NE(m_dist_pid, restarted);
        m_dist_pid = restarted;
        EXPECT_TRUE(rig.tree().read("bin/distnode") == previous);
        EXPECT_TRUE(test::read_whole_file("/proc/" + std::to_string(restarted) + "/exe") ==
                    previous);
        // The installer started it again, not updwatch's own safety net.
        EXPECT_EQ(std::string::npos, rig.log().find("starting service TarnDistServer again"));
        EXPECT_TRUE(rig.stop());
    }
}
#endif

TEST_F(UpdwatchProgramTest, NoQueryWithoutAVersionOrTheDownloadLibrary) {
    UpdwatchRig& rig = *m_rig;
    const std::string distnode = rig.tree().path("bin/distnode");
    const std::string stripped = rig.tree().path("distnode-unversioned");
    const std::string command =
        "objcopy --remove-section=.tarn_version '" + distnode + "' '" + stripped + "'";
    ASSERT_EQ(0, std::system(command.c_str())) << "objcopy is needed";
    struct Case {
        const char* what;
        std::string prepare;  // shell command run in the tree
        std::string line;
    };
    const Case cases[] = {
        {"distnode without a version record", "cp -f distnode-unversioned bin/distnode",
         "can not obtain version of " + distnode + " 61"},
        {"no distnode", "rm -f bin/distnode", "can not obtain version of " + distnode + " 2"},
        {"no download library",
         "cp -f " + std::string(DISTNODE_PATH) + " bin/distnode && rm -f bin/libfetchlib.so",
         "LoadLibrary, return NULL"},
    };
    rig.offer({rig.serve_recording_installer("9.0.0.0")});
    for (const Case& c : cases) {
        ASSERT_EQ(0, std::system(("cd '" + rig.tree().root() + "' && " + c.prepare).c_str()))
            << c.what;
        ASSERT_TRUE(rig.start());
        EXPECT_TRUE(rig.wait_for_log(c.line, 2)) << c.what << "\n" << rig.log();
        EXPECT_TRUE(rig.stop()) << c.what;
        EXPECT_EQ(0u, rig.server().connection_count()) << c.what;
    }
}

}  // namespace
}  // namespace tarn
