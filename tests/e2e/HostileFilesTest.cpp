// The file system as an attacker's input: whoever can drop files into a seed directory, the
// system file directory or the statistics directories puts FIFOs, devices, huge files, links
// and newlines where the server expects its side files, settings, logs and names. The server
// still starts, serves what is sound, answers, stops, and writes nothing through a link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/FileInfo.h"
#include "common/LocalTime.h"
#include "common/Text.h"
#include "distctl/Distctl.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/FileUtil.h"
#include "hashing/Hash.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/OperatedNode.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::kRunAdminPort;
using test::kRunUploadPort;
using test::query_by_path;
using test::RawLink;
using test::SharedFile;

// Upper bound for each stop of the node and for each wait on its output in these tests.
const auto kDeadline = seconds(30);

// What may lie where a file is expected, made at a path.
struct Hostile {
    // Label of the hostile thing; it becomes part of the film's directory name, so each pair of
    // side-file kind and hostile thing gets a directory of its own.
    const char* name;
    // Creates the hostile thing at the given path and tells whether that worked; the tests assert
    // on it before the server starts.
    std::function<bool(const std::string& path)> make;
};

// Makes a file that reports `size` bytes without writing them, since ftruncate only extends it.
// Returns false when open or ftruncate fails, and closes the descriptor either way.
bool make_sparse(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok = fd >= 0 && ::ftruncate(fd, size) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The five things planted where a file is expected: a link to an endless device, a FIFO, a
// directory, a sparse 2 GiB file and 5000 bytes of mixed newlines, NULs and other bytes.
const Hostile kHostile[] = {
    {"zero", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
    {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
    {"dir", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }},
    {"sparse", [](const std::string& p) { return make_sparse(p, off_t{2} << 30); }},
    {"garbage",
     [](const std::string& p) {
         // Byte i is '\n' when i is a multiple of 7, else NUL when a multiple of 5, else the low
         // byte of i * 31: i=0 gives '\n', i=5 gives NUL, i=1 gives byte 31.
         std::string bytes;
         for (int i = 0; i < 5000; ++i)
             bytes += static_cast<char>(i % 7 == 0 ? '\n' : i % 5 == 0 ? '\0' : i * 31);
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         // A short write counts as failure, so the file holds either all 5000 bytes or the make is
         // reported as failed.
         const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) ==
                                        static_cast<ssize_t>(bytes.size());
         if (fd >= 0)
             ::close(fd);
         return ok;
     }},
};

std::string md5_hex(const std::string& content) {
    uint8_t digest[kMd5Size];
    md5(content.data(), content.size(), digest);
    return hex_encode(digest, kMd5Size);
}

// lstat, not stat, so the link itself is examined and not its target; a path that does not exist
// gives false.
bool is_link(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Used for clash suffixes: "1" and "11" pass, "1.conf" does not, and so does a bare film name with
// nothing after it.
bool all_ones(const std::string& s) {
    return s.find_first_not_of('1') == std::string::npos;
}

// Splits at '\n'; a trailing newline adds no empty last line, so "a\nb\n" gives two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class HostileFilesTest : public test::DistnodeRunTest {
protected:
    // Records a failure with the reason the node gave, but returns the result so the caller can
    // ASSERT and end the test.
    bool start(const std::string& extra) {
        std::string why;
        const bool started = m_run->start(extra, why);
        EXPECT_TRUE(started) << why;
        return started;
    }
    // Downloads the whole file under the given peer id into the tree's "download" file, which each
    // call truncates, and returns its bytes, or an empty string when the download failed.
    std::string fetch(const SharedFile& f, const std::string& peer_id = "DISTPEER00000001") {
        peer::DownloadOptions o;
        o.port = kRunUploadPort;
        std::memcpy(o.id, f.gcid, 20);
        o.size = f.size;
        o.timeout_ms = 20000;
        o.peer_id = peer_id;
        const std::string path = m_run->tree().path("download");
        o.out_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        const peer::DownloadResult r = peer::download(o);
        ::close(o.out_fd);
        EXPECT_TRUE(r.ok) << r.error;
        return r.ok ? test::read_whole_file(path) : std::string();
    }
    // Where the side file with this suffix lies under the sysfile directory, as
    // FileUtil::side_file_path builds it from the film's path.
    std::string sysfile(const std::string& film, const char* suffix) {
        return FileUtil::side_file_path(m_run->tree().path("sysfile/"), film, suffix);
    }
};

TEST_F(HostileFilesTest, HostileSideFilesNeitherKeepTheServerFromServingNorFromStopping) {
    // Each film has one side file of one kind replaced by one hostile thing, in a directory of
    // its own (so that a directory's settings file is its alone), with the MD5 check on.
    using Place = std::function<std::string(const std::string& film)>;
    // Each entry maps a film's path to one side file: the .conf beside it, the distfiles.conf of
    // its directory, its .md5, and its .idx and .xcid under sysfile.
    const std::vector<std::pair<std::string, Place>> kinds = {
        {"conf", [](const std::string& f) { return f + ".conf"; }},
        {"distfiles", [](const std::string& f) { return parent_dir(f) + "distfiles.conf"; }},
        {"md5", [](const std::string& f) { return FileUtil::md5_file_path(f); }},
        {"idx", [this](const std::string& f) { return sysfile(f, ".idx"); }},
        {"xcid", [this](const std::string& f) { return sysfile(f, ".xcid"); }},
    };
    // Seeds run 101 to 125 over the 5 kinds and 5 hostile things, so each of the 25 films has
    // different content.
    uint32_t seed = 100;
    for (const auto& [kind, place] : kinds) {
        for (const Hostile& h : kHostile) {
            // For example "idx-fifo/film.rmvb": one directory per pair, so a hostile
            // distfiles.conf reaches only its own film.
            const SharedFile& f = m_run->share(kind + "-" + h.name + "/film.rmvb", 300000, ++seed);
            // Every kind but md5 gets a valid .md5, so that only the planted thing can stand in
            // the way of loading; the path is made relative by dropping the tree's root and the
            // slash after it.
            if (kind != "md5")
                m_run->tree().write(f.path.substr(m_run->tree().root().size() + 1) + ".md5",
                                    md5_hex(f.content) + "\n");
            ASSERT_TRUE(h.make(place(f.path))) << kind << " " << h.name;
        }
    }
    // The one film with no hostile side file; serving it shows the load went on past all the
    // others.
    const SharedFile& sound = m_run->share("sound/film.rmvb", 300000, 7);
    // Its .md5 line carries the file name after two spaces, the md5sum layout, beside the bare
    // hashes written above.
    m_run->tree().write("films/sound/film.rmvb.md5", md5_hex(sound.content) + "  film.rmvb\n");

    // Only media files are seed files: the huge side files in the seed directories are none.
    ASSERT_TRUE(start(std::string(test::kMediaFilesOnly) +
                      "distserver.seedfile.dir.load.checkmd5.enabled=1\n"));
    EXPECT_EQ(fetch(sound), sound.content);
    const std::string out = m_run->node().stdout_text();
    // Each refused file is named once, with what it is.
    EXPECT_NE(out.find("film.rmvb.md5' refused: it is a FIFO"), std::string::npos) << out;
    EXPECT_NE(out.find("film.rmvb.conf' refused: it is a device"), std::string::npos) << out;
    EXPECT_NE(out.find("distfiles.conf' refused: it holds 2147483648 bytes"), std::string::npos)
        << out;
    // The stop must still finish within the deadline with the FIFOs in place.
    EXPECT_EQ(0, m_run->stop(kDeadline));
}

TEST_F(HostileFilesTest, QueryOfAFileWhoseMd5IsAFifoAnswersAndTheServerStops) {
    // The film and its FIFO .md5 are created only after the start, so it is the query that makes
    // the server look at them.
    ASSERT_TRUE(start("distserver.seedfile.index.sync.interval.seconds=0\n"));
    const std::string film = m_run->tree().write("films/late.bin", std::string(300000, 'x'));
    ASSERT_EQ(::mkfifo(FileUtil::md5_file_path(film).c_str(), 0644), 0);

    // A bare connection to the admin port; send_command waits up to 30000 ms for one reply.
    RawLink link(kRunAdminPort);
    AdminCommandPtr answer =
        AdminCommandIo::send_command(link.fd(), query_by_path(film, 300000), 30000);
    // A missing reply or one of another type fails the test and prints the server's output.
    ASSERT_TRUE(answer && answer->type_id() == kAdminQueryListResp) << m_run->node().stdout_text();
    EXPECT_EQ(0, m_run->stop(kDeadline));
}

TEST_F(HostileFilesTest, LinksOutOfTheSeedDirectoryAreFollowedOnlyForTheirTargetsOwner) {
    // lchown of a link to another user's id below needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner needs root";
    test::TempDir elsewhere;
    const std::string own = elsewhere.write("own.bin", test::patterned_content(300000, 1));
    const std::string secret =
        elsewhere.write("secret/secret.bin", test::patterned_content(300000, 2));
    const std::string films = m_run->tree().path("films/");
    // Made by the test itself, so the link and its target share one owner; this is the link
    // expected to be followed.
    ASSERT_EQ(::symlink(own.c_str(), (films + "own.bin").c_str()), 0);
    // Planted by another user: a link to a directory the server can read, and one to itself.
    ASSERT_EQ(::symlink(parent_dir(secret).c_str(), (films + "outdir").c_str()), 0);
    // Points at the parent of the seed directory, leading out of it.
    ASSERT_EQ(::symlink("..", (films + "up").c_str()), 0);
    // Id 4242 differs from the owner of the targets, which makes these two links the planted ones.
    ASSERT_EQ(::lchown((films + "outdir").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::lchown((films + "up").c_str(), 4242, 4242), 0);
    SharedFile linked;
    linked.path = films + "own.bin";
    // The ids are computed through the link path, as the server will see the file.
    ASSERT_TRUE(linked.identify());
    linked.content = test::read_whole_file(own);
    SharedFile planted;
    planted.path = secret;
    ASSERT_TRUE(planted.identify());

    ASSERT_TRUE(start(""));
    EXPECT_EQ(fetch(linked), linked.content);
    const std::string out = m_run->node().stdout_text();
    // Only own.bin is loaded: nothing behind outdir or up is counted.
    EXPECT_NE(out.find("total loaded 1 seedfiles"), std::string::npos) << out;
    // The three links own.bin, outdir and up are counted, and only the first is followed.
    EXPECT_NE(out.find("3 links in the seed directories lead outside them; 1 of them are followed"),
              std::string::npos)
        << out;
    EXPECT_EQ(0, m_run->stop(kDeadline));
}

TEST_F(HostileFilesTest, LinksPlantedAtTheFilesTheServerAppendsToAreNotWrittenThrough) {
    const SharedFile& f = m_run->share("a.bin", 300000, 3);
    const std::string victim = m_run->tree().write("victim", "the victim's own text\n");
    // Today's date names the status files the node will append to, so the links must be planted
    // under those exact names.
    const std::string date = date_string(std::time(nullptr));
    const std::vector<std::string> planted = {m_run->session_log_path(),
                                              m_run->tree().path("stat/server_status_" + date),
                                              m_run->tree().path("stat/upload_stat_" + date)};
    for (const std::string& path : planted)
        ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0) << path;

    // A dump every second makes the status files due right after the start.
    ASSERT_TRUE(start("distserver.p2pstat.dump.interval.seconds=1\n"));
    EXPECT_EQ(fetch(f), f.content);
    // The settings name these files relative to the program's directory. The session's line
    // is written at the stop at the latest.
    auto refused = [this](const std::string& path) {
        // Expected fragment of the refusal message: the path relative to the tree's root, a
        // closing quote, then the errno; with root "/r", "/r/stat/x" gives "stat/x', errno=40".
        return path.substr(m_run->tree().root().size() + 1) + "', errno=40";
    };
    // Starts at 1 to skip the session log, whose line may come only at the stop.
    for (size_t i = 1; i < planted.size(); ++i)
        EXPECT_TRUE(m_run->node().wait_for_output(refused(planted[i]), kDeadline)) << planted[i];
    ASSERT_EQ(0, m_run->stop(kDeadline));
    const std::string out = m_run->node().stdout_text();
    for (const std::string& path : planted) {
        EXPECT_TRUE(is_link(path)) << path;
        EXPECT_NE(out.find(refused(path)), std::string::npos) << path << out;
    }
    // The victim keeps both its text and its permission bits.
    EXPECT_EQ(test::read_whole_file(victim), "the victim's own text\n");
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(HostileFilesTest, NewlinesInNamesAndPeerIdsStayInsideTheirRecords) {
    const SharedFile& f = m_run->share("new\nline.bin", 300000, 5);
    const SharedFile& plain = m_run->share("plain.bin", 300000, 6);
    ASSERT_TRUE(start("distserver.seedfile.index.sync.interval.seconds=1\n"));
    ASSERT_TRUE(m_run->node().wait_for_output("after synchronize seedfile list", kDeadline));
    // std::string(ptr, 16) takes exactly 16 bytes: 'X', the newline and the 14 of
    // "FORGED-LINE-16".
    EXPECT_EQ(fetch(f, std::string("X\nFORGED-LINE-16", 16)), f.content);
    EXPECT_EQ(fetch(plain), plain.content);
    const std::string log = m_run->wait_session_lines(2, kDeadline);
    EXPECT_EQ(lines_of(log).size(), 2u) << log;
    // The newline in the peer id is written as the four characters \x0a, so the log keeps one line
    // per session.
    EXPECT_NE(log.find(", pid=X\\x0aFORGED-LINE-16, "), std::string::npos) << log;
    ASSERT_EQ(0, m_run->stop(kDeadline));

    // The film's name with its newline escaped in the same way, as it must appear in the saved
    // list.
    const std::string escaped = m_run->tree().path("films/new\\x0aline.bin");
    const std::vector<std::string> dat =
        lines_of(test::read_whole_file(m_run->tree().path("dat/seedfiles.dat")));
    ASSERT_EQ(dat.size(), 2u);
    EXPECT_EQ(
        lines_of(test::read_whole_file(m_run->tree().path("stat/last_loaded_seedfiles"))).size(),
        2u + 4u);  // two files, the separator line and the blank lines around it
    bool named = false;
    // Each line names either the plain film or the escaped one; `named` also requires the escaped
    // name to stand between {|} separators.
    for (const std::string& line : dat) {
        named |= line.find("{|}" + escaped + "{|}") != std::string::npos;
        EXPECT_EQ(line.find("{|}" + plain.path + "{|}") != std::string::npos ||
                      line.find(escaped) != std::string::npos,
                  true)
            << line;
    }
    EXPECT_TRUE(named);

    // The next start reads the list back, newline and all, and serves both files by it.
    std::string why;
    ASSERT_TRUE(m_run->start("distserver.loadseedfile.fromfile=1\n", why)) << why;
    EXPECT_EQ(fetch(f), f.content);
    EXPECT_EQ(fetch(plain), plain.content);
    EXPECT_EQ(0, m_run->stop(kDeadline));
}

TEST_F(HostileFilesTest, TwoFilmsOfOneNameOutOfTheirServiceTimeBothSurviveTheMove) {
    // Past their service time, both are moved into the time-out directory at the start's load.
    const SharedFile& x = m_run->share("x/same.rmvb", 300000, 11);
    const SharedFile& y = m_run->share("y/same.rmvb", 300000, 12);
    // Start and stop times long past, so both films are out of their service time at the load.
    const std::string expired =
        "distfiles.pub.active=1\ndistfiles.pub.starttime=20000101\n"
        "distfiles.pub.stoptime=20000102\n";
    m_run->tree().write("films/x/same.rmvb.conf", expired);
    m_run->tree().write("films/y/same.rmvb.conf", expired);
    const std::string timeout_dir = m_run->tree().path("timeout/");
    ASSERT_TRUE(start("distserver.timeout.file.dir=" + timeout_dir + "\n"));
    // The move happens during the start's load, so the node can be stopped at once.
    ASSERT_EQ(0, m_run->stop(kDeadline));

    // Each film is on disk, whole, under a name of its own, its settings file beside it.
    std::multiset<std::string> moved;
    for (const auto& e : std::filesystem::directory_iterator(timeout_dir)) {
        const std::string name = e.path().filename().string();
        // The film's name, maybe followed by the clash suffix's 1s.
        if (name.rfind("same.rmvb", 0) == 0 && all_ones(name.substr(9)))
            moved.insert(test::read_whole_file(e.path().string()));
    }
    // A multiset, since which film got the suffixed name is not fixed.
    EXPECT_EQ(moved, (std::multiset<std::string>{x.content, y.content}));
    EXPECT_FALSE(file_exists(x.path));
    EXPECT_FALSE(file_exists(y.path));
    EXPECT_EQ(test::read_whole_file(timeout_dir + "same.rmvb.conf"), expired);
    // The second settings file carries the same clash suffix as its film, placed before ".conf".
    EXPECT_EQ(test::read_whole_file(timeout_dir + "same.rmvb1.conf"), expired);
}

TEST_F(HostileFilesTest, StatusOverASettingsFilePlantedAsALinkNeitherWritesNorCopiesItsTarget) {
    const SharedFile& f = m_run->share("a.rmvb", 300000, 13);
    const std::string victim_text = "distfiles.pub.priority=2\nsomeone.else.secret=42\n";
    const std::string victim = m_run->tree().write("victim.conf", victim_text);
    // An unusual mode, so that the victim's bits can be told apart from those of any new file.
    ASSERT_EQ(::chmod(victim.c_str(), 0460), 0);
    const std::string conf = f.path + ".conf";
    ASSERT_EQ(::symlink(victim.c_str(), conf.c_str()), 0);
    ASSERT_TRUE(start(""));

    std::ostringstream out, err;
    // Sets the film's status with priority 1 through distctl, which makes the server write the
    // film's settings file, here the planted link.
    const int exit =
        distctl::run_distctl({"--port", std::to_string(kRunAdminPort), "status",
                              hex_encode(f.cid, 20), std::to_string(f.size), "--start", "0",
                              "--stop", "0", "--priority", "1", "--min-speed", "0", "--type", "0"},
                             out, err, nullptr);
    EXPECT_EQ(0, exit) << out.str() << err.str();
    ASSERT_EQ(0, m_run->stop(kDeadline));

    // The link's target is as it was; the link gave way to a new file of the server's own.
    EXPECT_EQ(test::read_whole_file(victim), victim_text);
    struct stat st;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0460u);
    EXPECT_FALSE(is_link(conf));
    ASSERT_EQ(::lstat(conf.c_str(), &st), 0);
    // The replacement file has bits of its own and did not copy the victim's mode.
    EXPECT_NE(st.st_mode & 07777, 0460u);
    const std::string written = test::read_whole_file(conf);
    EXPECT_NE(written.find("distfiles.pub.priority=1\n"), std::string::npos) << written;
    // Nothing of the victim's other settings was carried into the new file.
    EXPECT_EQ(written.find("secret"), std::string::npos) << written;
}

}  // namespace
}  // namespace tarn
