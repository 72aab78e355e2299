// The project's installer, as an update server would offer it: a fresh install into an empty
// directory, an update over an existing installation that keeps its configuration, and the
// arguments and archives it refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "UpdwatchRig.h"
#include "platform/ServiceManager.h"
#include "support/ProgramProcess.h"
#include "support/TempDir.h"
#include "updwatch/ProgramVersion.h"

namespace tarn {
namespace {

using test::eventually;
using test::ProgramProcess;
using test::TempDir;

#ifdef INSTALLER_PATH
constexpr const char* kInstaller = INSTALLER_PATH;
#else
constexpr const char* kInstaller = "";
#endif
constexpr const char* kDist = "TarnDistServer";
constexpr const char* kUpdate = "TarnDistServerUpdate";

bool process_alive(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0 &&
           test::read_whole_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") ==
               std::string::npos;
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef INSTALLER_PATH
        GTEST_SKIP() << "the installer is not part of this build";
#else
        // The installed server binds its fixed ports.
        std::string why;
        if (!test::enter_private_network(why))
            GTEST_SKIP() << why;
        m_dir = std::make_unique<TempDir>();
        m_scm_dir = m_dir->path() + "/scm";
        m_target = m_dir->path() + "/opt/tarn";
#endif
    }
    void TearDown() override {
        if (!m_dir)
            return;
        for (const char* name : {kUpdate, kDist}) {
            const ServiceStatus s = status(name);
            if (s.pid > 0 && s.current_state != kServiceStopped)
                ::kill(s.pid, SIGKILL);
        }
    }

    // Runs the installer (or another file) with `args`; returns its exit code.
    int run(const std::vector<std::string>& args, std::string installer = "",
            const std::string& setupkit_library = "", const ProgramProcess::Env& extra = {}) {
#ifdef INSTALLER_PATH
        if (installer.empty())
            installer = INSTALLER_PATH;
#endif
        ProgramProcess p;
        ProgramProcess::Env env = {{"TARN_SCM_DIR", m_scm_dir},
                                   {"TARN_SCM_SERVICE", ""},
                                   {"TARN_SETUP_SERVICES", "scm"},
                                   {"SETUPKIT_LIBRARY", setupkit_library}};
        for (const auto& [key, value] : extra) {
            auto same = std::find_if(env.begin(), env.end(),
                                     [&key = key](const auto& e) { return e.first == key; });
            if (same != env.end())
                same->second = value;
            else
                env.emplace_back(key, value);
        }
        EXPECT_TRUE(p.start(installer, args, m_dir->path(), env,
                            m_dir->path() + "/setup" + std::to_string(++m_runs)));
        EXPECT_TRUE(p.wait_exit(std::chrono::seconds(240)));
        m_output = p.stdout_text() + p.stderr_text();
        return p.exit_code();
    }
    ServiceStatus status(const char* name) const {
        ServiceStatus s;
        s.current_state = 0;
        ServiceManager(m_scm_dir).query_status(name, s);
        return s;
    }
    std::string target(const std::string& relative) const {
        return m_target + "/" + relative;
    }

    // Both services installed from the target and running.
    void expect_services_running() {
        for (const char* name : {kDist, kUpdate}) {
            ServiceConfig config;
            ASSERT_EQ(0, ServiceManager(m_scm_dir).open_service(name, &config)) << name;
            EXPECT_EQ(target(name == kDist ? "bin/distnode" : "bin/updwatch"), config.binary_path);
            EXPECT_EQ(kServiceRunning, status(name).current_state) << name << "\n" << m_output;
        }
    }

    // Installs, then restarts distnode into a catalogue load that keeps it starting for a
    // while (a large sparse film to hash), so that it cannot take a stop control yet.
    void install_and_leave_distnode_starting() {
        ASSERT_EQ(0, run({"/S", "/D=" + m_target})) << m_output;
        std::filesystem::create_directories(target("films"));
        std::filesystem::resize_file(m_dir->write("opt/tarn/films/big.bin", ""), 64ull << 30);
        std::ofstream(target("conf/distserver.conf"), std::ios::trunc)
            << "distserver.seedfile.dir.list=" << target("films")
            << "\ndistserver.load.only.media.file=0\n";
        ServiceManager scm(m_scm_dir);
        ServiceStatus s;
        const pid_t first = status(kDist).pid;
        ASSERT_EQ(0, scm.control_service(kDist, kServiceControlStop, s));
        // The service reports stopped a moment before its process, which holds the ports, is
        // gone.
        ASSERT_TRUE(eventually([&] { return !process_alive(first); }));
        ASSERT_EQ(0, scm.start_service(kDist));
        ASSERT_TRUE(
            eventually([&] { return status(kDist).current_state == kServiceStartPending; }));
    }

    std::unique_ptr<TempDir> m_dir;
    std::string m_scm_dir;
    std::string m_target;
    std::string m_output;
    int m_runs = 0;
};

TEST_F(InstallerTest, FreshInstallIntoAnEmptyDirectory) {
    ASSERT_EQ(0, run({"/S", "/D=" + m_target})) << m_output;
    for (const char* program : {"bin/distnode", "bin/updwatch"}) {
        EXPECT_EQ(test::project_version(), ProgramVersion::read(target(program))) << program;
    }
    EXPECT_TRUE(std::filesystem::exists(target("bin/libfetchlib.so")));
    for (const char* dir : {"dat", "stat", "sysfile", "seedfilelist", "sessionlog", "db", "log"}) {
        EXPECT_TRUE(std::filesystem::is_directory(target(dir))) << dir;
    }
    for (const char* conf : {"distserver.conf", "distfiles.conf", "log4c_distserver.properties",
                             "adminsvr.conf", "log4c_updatemonitorsvr.properties"}) {
        EXPECT_TRUE(std::filesystem::exists(target(std::string("conf/") + conf))) << conf;
    }
    EXPECT_NE(std::string::npos,
              test::read_whole_file(target("conf/adminsvr.conf")).find("admin.monitor.port"));
    const std::string unit = test::read_whole_file(target("systemd/updwatch.service"));
    EXPECT_NE(std::string::npos, unit.find("ExecStart=" + target("bin/updwatch") + "\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("WorkingDirectory=" + target("bin") + "\n")) << unit;
    EXPECT_NE(std::string::npos, test::read_whole_file(target("systemd/distnode.service"))
                                     .find("ExecStart=" + target("bin/distnode")));
    expect_services_running();
    EXPECT_NE(std::string::npos, test::read_whole_file(target("log/setup.log")).find("done"));
}

TEST_F(InstallerTest, AnUpdateKeepsTheConfiguration) {
    ASSERT_EQ(0, run({"/S", "/D=" + m_target})) << m_output;
    const std::string server_conf = "distserver.upload.server.port=18000\n";
    const std::string monitor_conf = "admin.monitor=127.0.0.1\nadmin.query.interval=600\n";
    std::ofstream(target("conf/distserver.conf"), std::ios::trunc) << server_conf;
    std::ofstream(target("conf/adminsvr.conf"), std::ios::trunc) << monitor_conf;
    std::filesystem::remove(target("conf/distfiles.conf"));
    const pid_t dist_pid = status(kDist).pid;
    const pid_t update_pid = status(kUpdate).pid;
    const ino_t program_inode = inode_of(target("bin/distnode"));

    ASSERT_EQ(0, run({"/S", "/D=" + m_target + "/"})) << m_output;
    EXPECT_EQ(server_conf, test::read_whole_file(target("conf/distserver.conf")));
    EXPECT_EQ(monitor_conf, test::read_whole_file(target("conf/adminsvr.conf")));
    EXPECT_NE(std::string::npos, m_output.find("kept conf/distserver.conf")) << m_output;
    // A sample that went missing comes back.
    EXPECT_TRUE(std::filesystem::exists(target("conf/distfiles.conf")));
    // Programs are replaced by rename, never written over while they may run.
    EXPECT_NE(program_inode, inode_of(target("bin/distnode")));
    EXPECT_EQ(test::project_version(), ProgramVersion::read(target("bin/distnode")));
    expect_services_running();
    EXPECT_NE(dist_pid, status(kDist).pid);
    EXPECT_NE(update_pid, status(kUpdate).pid);
}

// The services go through libsetupkit.so; where the library cannot be loaded the programs' own
// service commands stand in. Either way /U stops and removes both services and the programs and
// keeps configuration and data; /U /P deletes the whole tree.
TEST_F(InstallerTest, InstallsThroughTheSetupLibraryAndUninstalls) {
    struct Case {
        const char* library;  // for setupcall; empty: the one beside it
        bool through_library;
    };
    for (const Case c : {Case{"", true}, Case{"/nonexistent/libsetupkit.so", false}}) {
        SCOPED_TRACE(c.library);
        ASSERT_EQ(0, run({"/S", "/D=" + m_target}, "", c.library)) << m_output;
        expect_services_running();
        EXPECT_TRUE(std::filesystem::exists(target("bin/libsetupkit.so")));
        const std::string log = test::read_whole_file(target("log/setup.log"));
        EXPECT_EQ(c.through_library,
                  log.find("setupkit start_distserver: start_distserver=0") != std::string::npos)
            << log;
        EXPECT_EQ(!c.through_library,
                  log.find("unusable here: distnode start instead") != std::string::npos)
            << log;

        const pid_t dist_pid = status(kDist).pid;
        ASSERT_EQ(0, run({"/S", "/U", "/D=" + m_target}, "", c.library)) << m_output;
        for (const char* name : {kDist, kUpdate}) {
            EXPECT_NE(0, ServiceManager(m_scm_dir).open_service(name, nullptr)) << name;
        }
        EXPECT_FALSE(process_alive(dist_pid));
        for (const char* gone :
             {"bin/distnode", "bin/updwatch", "bin/libfetchlib.so", "systemd/distnode.service"}) {
            EXPECT_FALSE(std::filesystem::exists(target(gone))) << gone;
        }
        for (const char* kept : {"conf/distserver.conf", "conf/adminsvr.conf", "dat", "log"}) {
            EXPECT_TRUE(std::filesystem::exists(target(kept))) << kept;
        }
        std::filesystem::remove_all(m_target);
    }

    ASSERT_EQ(0, run({"/S", "/D=" + m_target})) << m_output;
    ASSERT_EQ(0, run({"/S", "/U", "/P", "/D=" + m_target})) << m_output;
    EXPECT_FALSE(std::filesystem::exists(m_target));
    EXPECT_NE(0, ServiceManager(m_scm_dir).open_service(kDist, nullptr));

    // A purge deletes only a tree the installer made.
    const std::string foreign = m_dir->path() + "/srv";
    m_dir->write("srv/conf/distserver.conf", "");
    m_dir->write("srv/www/index.html", "<p>\n");
    EXPECT_EQ(1, run({"/S", "/U", "/P", "/D=" + foreign})) << m_output;
    EXPECT_TRUE(std::filesystem::exists(foreign + "/www/index.html"));
}

// An update that fails, early (a damaged archive) or after the services were stopped and the
// programs replaced: the previous programs come back and what ran before the update began runs
// again, a server its caller stopped for it (as updwatch does) included.
TEST_F(InstallerTest, AFailedUpdatePutsThePreviousProgramsBackAndStartsThem) {
    ASSERT_EQ(0, run({"/S", "/D=" + m_target})) << m_output;
    // The installed program, told apart from the one the installer brings by a trailing mark.
    std::ofstream(target("bin/distnode"), std::ios::app) << "previous";
    const std::string previous = test::read_whole_file(target("bin/distnode"));
    std::string damaged = test::read_whole_file(kInstaller);
    damaged.resize(damaged.size() - 1000);
    const std::string damaged_path = m_dir->write("tarn-setup-damaged.sh", damaged);
    ::chmod(damaged_path.c_str(), 0700);
    // The unit cannot be written over a directory.
    std::filesystem::remove(target("systemd/updwatch.service"));
    m_dir->write("opt/tarn/systemd/updwatch.service/obstacle", "");
    struct Case {
        const char* what;
        std::string installer;  // empty: the project's
        bool stopped_by_caller;
        const char* reason;
    };
    const Case cases[] = {
        {"late, distnode running", "", false, "can not install systemd/updwatch.service"},
        {"late, distnode stopped by the caller", "", true,
         "can not install systemd/updwatch.service"},
        {"early, distnode stopped by the caller", damaged_path, true, "the archive is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t dist_pid = status(kDist).pid;
        ProgramProcess::Env env;
        if (c.stopped_by_caller) {
            ServiceStatus s;
            ASSERT_EQ(0, ServiceManager(m_scm_dir).control_service(kDist, kServiceControlStop, s));
            ASSERT_TRUE(eventually([&] { return !process_alive(dist_pid); }));
            env.emplace_back("TARN_SETUP_RESTART", "distnode");
        }
        EXPECT_EQ(1, run({"/S", "/D=" + m_target}, c.installer, "", env)) << m_output;
        EXPECT_NE(std::string::npos, m_output.find(std::string("setup failed: ") + c.reason))
            << m_output;
        EXPECT_TRUE(test::read_whole_file(target("bin/distnode")) == previous);
        EXPECT_FALSE(std::filesystem::exists(target("bin/.previous")));
        expect_services_running();
        const pid_t restarted = status(kDist).pid;
        EXPECT_NE(dist_pid, restarted);
        // The process that runs is the previous program.
        EXPECT_TRUE(test::read_whole_file("/proc/" + std::to_string(restarted) + "/exe") ==
                    previous);
    }
}

// Under systemd: the units are installed, enabled and started, distnode gets its user and its
// directories, and a unit that does not start rolls the update back. systemctl is a stand-in
// that keeps the units' states in files and fails the next start of a unit when asked to.
TEST_F(InstallerTest, UnderSystemdTheUnitsAreInstalledEnabledStartedAndRolledBack) {
    const std::string fake = m_dir->path() + "/systemd";
    m_dir->write(
        "fakebin/systemctl",
        "#!/bin/sh\n"
        "state=" +
            fake +
            "\n"
            "echo \"$*\" >>\"$state/calls\"\n"
            "command=$1; shift\n"
            "[ \"${1:-}\" != --quiet ] || shift\n"
            "case $command in\n"
            "is-active) [ -e \"$state/active.$1\" ] ;;\n"
            "start) for u; do\n"
            "  if [ -e \"$state/fail.$u\" ]; then rm \"$state/fail.$u\"; echo \"Job for $u "
            "failed\" >&2; exit 1; fi\n"
            "  if [ -e \"$state/hang.$u\" ]; then rm \"$state/hang.$u\"; exec sleep 600; fi\n"
            "  : >\"$state/active.$u\"; done ;;\n"
            "stop) for u; do rm -f \"$state/active.$u\"; done ;;\n"
            "disable) [ \"$1\" = --now ] && shift && for u; do rm -f \"$state/active.$u\"; done "
            ";;\n"
            "status) echo \"$3: Main process exited, status=1/FAILURE\"; exit 3 ;;\n"
            "esac\n");
    ::chmod((m_dir->path() + "/fakebin/systemctl").c_str(), 0755);
    std::filesystem::create_directories(fake + "/units");
    const ProgramProcess::Env env = {{"TARN_SETUP_SERVICES", "systemd"},
                                     {"TARN_SYSTEMD_UNIT_DIR", fake + "/units"},
                                     {"TARN_SERVICE_USER", "root"},
                                     {"PATH", m_dir->path() + "/fakebin:" + std::getenv("PATH")}};

    ASSERT_EQ(0, run({"/S", "/D=" + m_target}, "", "", env)) << m_output;
    const std::string unit = test::read_whole_file(fake + "/units/distnode.service");
    EXPECT_NE(std::string::npos, unit.find("ExecStart=" + target("bin/distnode") + "\n"));
    EXPECT_NE(std::string::npos, unit.find("\nUser=root\n"));
    EXPECT_NE(std::string::npos, unit.find(target("log/distnode")));
    EXPECT_TRUE(std::filesystem::exists(fake + "/units/updwatch.service"));
    for (const char* written : {"dat", "log/distnode", "bin/distnode.RPT"})
        EXPECT_TRUE(std::filesystem::exists(target(written))) << written;
    // What distnode's own check lists it writes, the unit lets it write.
    const std::string writable = fake + "/units/distnode.service.d/50-writable-paths.conf";
    const std::string dropin = test::read_whole_file(writable);
    EXPECT_EQ(0u, dropin.find("# Written by the installer")) << dropin;
    EXPECT_NE(std::string::npos, dropin.find("\n[Service]\n")) << dropin;
    for (const char* written : {"dat", "sysfile", "log/distnode", "bin/distnode.RPT"}) {
        EXPECT_NE(std::string::npos, dropin.find("ReadWritePaths=\"-" + target(written) + "\"\n"))
            << written << "\n"
            << dropin;
    }
    const std::string calls = test::read_whole_file(fake + "/calls");
    EXPECT_NE(std::string::npos, calls.find("enable distnode.service updwatch.service\n")) << calls;
    EXPECT_TRUE(std::filesystem::exists(fake + "/active.distnode.service")) << calls;
    EXPECT_TRUE(std::filesystem::exists(fake + "/active.updwatch.service")) << calls;
    // Nothing went to the project's own manager.
    EXPECT_NE(0, ServiceManager(m_scm_dir).open_service(kDist, nullptr));

    // A line the server skips is named, and the update goes on.
    std::ofstream(target("conf/distserver.conf"), std::ios::app) << "not a setting\n";
    ASSERT_EQ(0, run({"/S", "/D=" + m_target}, "", "", env)) << m_output;
    EXPECT_NE(std::string::npos,
              m_output.find("distnode: warning: " + target("conf/distserver.conf") + ":"))
        << m_output;
    EXPECT_NE(std::string::npos, m_output.find("no '=' in the line; it is ignored")) << m_output;

    std::ofstream(target("bin/distnode"), std::ios::app) << "previous";
    const std::string previous = test::read_whole_file(target("bin/distnode"));
    m_dir->write("systemd/fail.distnode.service", "");
    EXPECT_EQ(1, run({"/S", "/D=" + m_target}, "", "", env)) << m_output;
    EXPECT_NE(std::string::npos, m_output.find("setup failed: distnode.service did not start"))
        << m_output;
    EXPECT_NE(std::string::npos, m_output.find("Main process exited")) << m_output;
    EXPECT_TRUE(test::read_whole_file(target("bin/distnode")) == previous);
    EXPECT_TRUE(std::filesystem::exists(fake + "/active.distnode.service"));
    EXPECT_TRUE(std::filesystem::exists(fake + "/active.updwatch.service"));

    // distnode stopped by the caller before the update, and a start that never ends: the wait is
    // bounded, and the roll-back starts distnode again although it was not running when the
    // installer began.
    std::filesystem::remove(fake + "/active.distnode.service");
    m_dir->write("systemd/hang.distnode.service", "");
    ProgramProcess::Env bounded = env;
    bounded.emplace_back("TARN_SETUP_RESTART", "distnode");
    bounded.emplace_back("TARN_SETUP_START_WAIT", "2");
    EXPECT_EQ(1, run({"/S", "/D=" + m_target}, "", "", bounded)) << m_output;
    EXPECT_NE(std::string::npos, m_output.find("distnode.service has not started within 2 seconds"))
        << m_output;
    EXPECT_NE(std::string::npos, m_output.find("setup failed: distnode.service did not start"))
        << m_output;
    EXPECT_TRUE(test::read_whole_file(target("bin/distnode")) == previous);
    EXPECT_TRUE(std::filesystem::exists(fake + "/active.distnode.service"));
    EXPECT_TRUE(std::filesystem::exists(fake + "/active.updwatch.service"));

    ASSERT_EQ(0, run({"/S", "/U", "/D=" + m_target}, "", "", env)) << m_output;
    EXPECT_FALSE(std::filesystem::exists(fake + "/units/distnode.service"));
    EXPECT_FALSE(std::filesystem::exists(writable));
    EXPECT_FALSE(std::filesystem::exists(fake + "/active.distnode.service"));
    EXPECT_FALSE(std::filesystem::exists(target("bin/distnode")));
}

// A distnode still loading its catalogue cannot take the stop control yet; an update waits for
// it, and when the wait runs out it gives up without touching the programs and says so: it never
// reports done while the old program keeps running.
TEST_F(InstallerTest, AnUpdateNeverEndsDoneWhileAStartingServerRuns) {
    ASSERT_NO_FATAL_FAILURE(install_and_leave_distnode_starting());
    const pid_t starting = status(kDist).pid;
    const ino_t program_inode = inode_of(target("bin/distnode"));

    EXPECT_EQ(1, run({"/S", "/D=" + m_target}, "", "", {{"TARN_SETUP_STOP_WAIT", "2"}}))
        << m_output;
    EXPECT_NE(std::string::npos, m_output.find("distnode is still starting")) << m_output;
    EXPECT_NE(std::string::npos, m_output.find("setup failed: a service could not be stopped"))
        << m_output;
    EXPECT_EQ(std::string::npos, m_output.find(" done")) << m_output;
    EXPECT_EQ(program_inode, inode_of(target("bin/distnode")));
    EXPECT_EQ(starting, status(kDist).pid);
    // What ran before runs again.
    EXPECT_EQ(kServiceRunning, status(kUpdate).current_state) << m_output;
}

// An uninstall that cannot stop a service says so, fails, and removes nothing of it.
TEST_F(InstallerTest, AnUninstallThatCannotStopAServiceFailsAndKeepsItsFiles) {
    ASSERT_NO_FATAL_FAILURE(install_and_leave_distnode_starting());
    const pid_t starting = status(kDist).pid;

    EXPECT_EQ(1, run({"/S", "/U", "/D=" + m_target}, "", "", {{"TARN_SETUP_STOP_WAIT", "2"}}))
        << m_output;
    EXPECT_NE(std::string::npos, m_output.find("could not stop TarnDistServer")) << m_output;
    EXPECT_NE(std::string::npos, m_output.find("uninstall failed")) << m_output;
    EXPECT_TRUE(process_alive(starting));
    EXPECT_EQ(0, ServiceManager(m_scm_dir).open_service(kDist, nullptr));
    for (const char* kept : {"bin/distnode", "bin/updwatch", "conf/distserver.conf"}) {
        EXPECT_TRUE(std::filesystem::exists(target(kept))) << kept;
    }
}

TEST_F(InstallerTest, AServiceThatDoesNotStartFailsTheInstall) {
    // Kept configuration that distnode refuses to start with.
    m_dir->write("opt/tarn/conf/distserver.conf", "distserver.admin.server.port=0\n");
    EXPECT_EQ(1, run({"/S", "/D=" + m_target})) << m_output;
    EXPECT_NE(std::string::npos, m_output.find("setup failed: TarnDistServer did not start"))
        << m_output;
    EXPECT_NE(kServiceRunning, status(kDist).current_state);
}

TEST_F(InstallerTest, RefusesBadArgumentsAndADamagedArchive) {
    std::filesystem::create_directory_symlink("/", m_dir->path() + "/root-link");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {{"/X"}, 2},
        {{"/S", "/D=relative/dir"}, 2},
        {{"/S", "/D=/"}, 2},
        {{"/S", "/D=/opt/.."}, 2},
        {{"/S", "/D=/opt/tarn/../.."}, 2},
        {{"/S", "/D=/opt/../srv/tarn"}, 2},
        {{"/S", "/D=/./"}, 2},
        {{"/S", "/D=//"}, 2},
        {{"/S", "/D=" + m_target + " two"}, 2},
        {{"/S", "/P", "/D=" + m_target}, 2},
        {{"/S", "/D=" + m_dir->path() + "/root-link"}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.exit_code, run(c.args)) << c.args.back() << "\n" << m_output;
    }
    EXPECT_FALSE(std::filesystem::exists(m_target));

#ifdef INSTALLER_PATH
    // Cut short, as a download that ended early would leave it.
    std::string damaged = test::read_whole_file(INSTALLER_PATH);
    damaged.resize(damaged.size() - 1000);
    const std::string path = m_dir->write("tarn-setup-damaged.sh", damaged);
    ::chmod(path.c_str(), 0700);
    EXPECT_EQ(1, run({"/S", "/D=" + m_target}, path)) << m_output;
    EXPECT_NE(std::string::npos, m_output.find("damaged")) << m_output;
    EXPECT_FALSE(std::filesystem::exists(target("bin/distnode")));
#endif
}

}  // namespace
}  // namespace tarn
