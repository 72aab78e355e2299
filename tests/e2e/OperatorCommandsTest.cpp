// What the operator's withdrawing, cleaning, deleting and collecting commands leave behind, seen
// from outside: the next file list pass, a restart, what the admin port lists and what a peer is
// then served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "admincommand/AdminCmdPubDelFile.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "admincommand/AdminCmdStorageDelFile.h"
#include "admincommand/AdminCmdStorageFileResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/FileInfo.h"
#include "common/Text.h"
#include "distctl/Distctl.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/FileUtil.h"
#include "monitorcommand/MonitorClient.h"
#include "support/DistnodeRun.h"
#include "support/MediaBuilder.h"
#include "support/OperatedNode.h"
#include "support/RuntimeTree.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::count_of;
using test::distctl_run;
using test::DistnodeRun;
using test::exchange;
using test::outcome;
using test::result_of;
using test::SharedFile;

const auto kDeadline = seconds(30);

// The status the admin port gives one file asked for by CID and size (0: no answer).
int status_of(const SharedFile& f) {
    return test::listed(f).status;
}

// Sends a withdraw command carrying the file's CID, GCID and size. The tests show the returned
// code as 0 for a file the server holds and 1 for one it does not know.
int32_t unpublish(const SharedFile& f, const std::string& text) {
    AdminCmdPubDelFile c;
    std::memcpy(c.m_cid, f.cid, 20);
    std::memcpy(c.m_gcid, f.gcid, 20);
    c.m_filesize = f.size;
    // The path field carries free text here. The tests read this exact text back as the whole
    // content of the file's index after the command.
    c.m_filepath = text;
    return result_of<AdminCmdStorageFileResp>(exchange(c), kAdminStorageFileResp);
}

// Sends a storage delete for the file and returns the response's result. The tests get 0 even
// where nothing changes: for a file in service, a candidate or an unknown file. Only a file that
// cleaning set aside becomes unknown, and the file stays on disk.
int32_t remove(const SharedFile& f) {
    AdminCmdStorageDelFile c;
    std::memcpy(c.m_cid, f.cid, 20);
    std::memcpy(c.m_gcid, f.gcid, 20);
    c.m_filesize = f.size;
    return result_of<AdminCmdStorageFileResp>(exchange(c), kAdminStorageFileResp);
}

// The index lives under sysfile/ in the runtime tree, at the film path's side-file name with
// ".idx". hashed() builds the same name with a "../sysfile/" prefix because it must match the
// node's log text exactly.
std::string index_of(DistnodeRun& run, const SharedFile& f) {
    return run.tree().path("sysfile/" + FileUtil::side_file_path("", f.path, ".idx"));
}

// The log line of the file's identification (its hashing).
std::string hashed(const SharedFile& f) {
    // Counting this line in the node's stdout counts how many times the file was identified.
    return "successfully create seedfile index '" +
           FileUtil::side_file_path("../sysfile/", f.path, ".idx") + "' by '" + f.path + "'.";
}

// The line an earlier version logged in del_file.dat for a file it chose.
std::string logged_choice(const SharedFile& f) {
    // Made of a fixed timestamp, the CID as 40 hex digits and the decimal size, joined by dashes.
    // The tests only look at the part after the timestamp.
    return "20150101 10:00:00-" + hex_encode(f.cid, 20) + "-" + std::to_string(f.size) + "\n";
}

// What this version records for a choice: its marker, then the logged line.
std::string marked_choice(const SharedFile& f) {
    // The last cases of the choice test show that a marker counts only when the line right after
    // it logs the same file.
    return "#cleaning choice " + hex_encode(f.cid, 20) + " " + std::to_string(f.size) + "\n" +
           logged_choice(f);
}

using OperatorCommandsTest = test::OperatedNodeTest;

// Withdrawing writes the operator's text into the film's index. From then on, passes and restarts
// neither serve nor re-hash the film, until the index file is deleted.
TEST_F(OperatorCommandsTest, UnpublishedFileStaysOutUnhashedUntilItsIndexIsRemoved) {
    // A film that can be split: an index without its VOD address would have it hashed again.
    test::RmLayout layout;
    // Enough payload for build_rm to produce a film that can be split, so the node would really
    // hash it again if it lacked a valid index.
    layout.data_bytes = 300000;
    SharedFile made;
    made.content = test::build_rm(layout);
    made.size = made.content.size();
    made.path = m_run->tree().write("films/a.rm", made.content);
    // The length is passed by pointer. It is set back to 20 before the GCID call so each call
    // starts from the full buffer size.
    uint32_t len = 20, blocks = 0;
    ASSERT_EQ(0, FileUtil::calc_cid(made.path, made.cid, &len));
    len = 20;
    ASSERT_EQ(0, FileUtil::calc_gcid(made.path, made.gcid, &len, &blocks));
    // A hand-built file registered as shared, beside a generated file of 310000 bytes that serves
    // as a control.
    const SharedFile& film = m_run->add_shared(std::move(made));
    const SharedFile& other = m_run->share("b.rmvb", 310000, 2);
    start(kQuietUpdater);
    ASSERT_EQ("served", outcome(*m_run, film, false));
    const std::string index = index_of(*m_run, film);
    // The film was identified once, at the start.
    ASSERT_EQ(1u, count_of(m_run->node().stdout_text(), hashed(film)));

    // The withdraw replaces the index's content with the text at once, before any pass runs.
    ASSERT_EQ(0, unpublish(film, "withdrawn by the operator"));
    EXPECT_EQ("withdrawn by the operator", test::read_whole_file(index));

    // Each check below runs after a file list pass, and again after a restart.
    pass();
    auto gone = [&](const char* when) {
        // The admin port no longer knows the film, and peers are refused in both outcome modes.
        // Meanwhile the index keeps the text and the other file is still served.
        EXPECT_EQ(AdminQueryListItem::kUnknown, status_of(film)) << when;
        EXPECT_EQ("refused", outcome(*m_run, film, false)) << when;
        EXPECT_EQ("refused", outcome(*m_run, film, true)) << when;
        EXPECT_EQ("withdrawn by the operator", test::read_whole_file(index)) << when;
        EXPECT_EQ("served", outcome(*m_run, other, false)) << when;
    };
    gone("after the pass");
    // Still one identification: the pass skipped the film instead of hashing it again.
    EXPECT_EQ(1u, count_of(m_run->node().stdout_text(), hashed(film)));
    EXPECT_EQ(std::string::npos,
              test::read_whole_file(m_run->tree().path("dat/seedfiles.dat")).find(film.path));

    // The restarted node's stdout starts empty, so a count of 0 means the new process never hashed
    // the film. It logs that the film "is withdrawn" instead.
    restart(kQuietUpdater);
    gone("after a restart");
    EXPECT_EQ(0u, count_of(m_run->node().stdout_text(), hashed(film)));
    EXPECT_NE(std::string::npos, m_run->node().stdout_text().find("is withdrawn"));

    // The way back: the operator removes the index, and the film is identified anew.
    ASSERT_EQ(0, ::unlink(index.c_str()));
    pass();
    EXPECT_EQ(AdminQueryListItem::kSeed, status_of(film));
    EXPECT_EQ("served", outcome(*m_run, film, false));
}

// Cleaning takes chosen out of service while the admin port still lists it as a seed. A storage
// delete only works after that choice, and it keeps the file on disk.
TEST_F(OperatorCommandsTest, FileChosenByCleaningLeavesServiceAndOnlyThenDeleteRemovesIt) {
    // Three distinct files: one for cleaning to choose, one that must stay, and one made a
    // candidate by its .conf.
    const SharedFile& chosen = m_run->share("chosen.rmvb", 300000, 3);
    const SharedFile& kept = m_run->share("kept.rmvb", 310000, 4);
    const SharedFile& late = m_run->share("late.rmvb", 320000, 5);
    // Past its service time: a candidate.
    m_run->tree().write("films/late.rmvb.conf",
                        "distfiles.pub.active=1\ndistfiles.pub.starttime=20000101\n"
                        "distfiles.pub.stoptime=20000102\n");
    // Cleaning takes only files last written long enough ago.
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Both access and modification times are set to a long-past instant, so the file is older than
    // the one-hour minimum age set below.
    ASSERT_EQ(0, ::utimes(chosen.path.c_str(), old));
    const std::string chosen_line = hex_encode(chosen.cid, 20) + "-300000";
    const std::string stranger_line = std::string(40, 'A') + "-123456";
    // The CID list offers chosen plus a CID that no shared file has. After the pass only the
    // stranger's line remains, so the chosen entry is consumed.
    m_run->tree().write("dat/del_cidinfo.dat", chosen_line + "\n" + stranger_line + "\n");
    // A threshold of 0 MB means any stored size is an excess, so every old enough file in the list
    // qualifies.
    const std::string config = std::string(kQuietUpdater) +
                               "distserver.clean.files.enabled=1\n"
                               "distserver.clean.files.size.threshold.mb=0\n"
                               "distserver.clean.files.ttl.min.hours=1\n";
    start(config);
    ASSERT_EQ(AdminQueryListItem::kCandidate, status_of(late));

    // Nothing to delete yet: a file in service, a candidate and an unknown file stay as they are.
    SharedFile unknown;
    // Identifiers filled with fixed bytes that match no shared file.
    unknown.size = 123456;
    std::memset(unknown.cid, 0xAA, 20);
    std::memset(unknown.gcid, 0xBB, 20);
    const SharedFile* const untouched[] = {&chosen, &late, &unknown};
    // Each delete answers 0, yet the three statuses checked next are unchanged.
    for (const SharedFile* f : untouched)
        EXPECT_EQ(0, remove(*f));
    EXPECT_EQ(AdminQueryListItem::kSeed, status_of(chosen));
    EXPECT_EQ(AdminQueryListItem::kCandidate, status_of(late));
    EXPECT_EQ(AdminQueryListItem::kUnknown, status_of(unknown));
    EXPECT_EQ("served", outcome(*m_run, chosen, true));

    pass();
    // Out of service means refused to peers while still a seed on the admin port. The kept file
    // must go on being served.
    auto out_of_service = [&](const char* when) {
        EXPECT_EQ("refused", outcome(*m_run, chosen, true)) << when;
        EXPECT_EQ(AdminQueryListItem::kSeed, status_of(chosen)) << when;
        EXPECT_EQ("served", outcome(*m_run, kept, true)) << when;
    };
    out_of_service("after the pass that chose it");
    // The pass drops the chosen path from seedfiles.dat but keeps the other one.
    const std::string listed = test::read_whole_file(m_run->tree().path("dat/seedfiles.dat"));
    EXPECT_EQ(std::string::npos, listed.find(chosen.path)) << listed;
    EXPECT_NE(std::string::npos, listed.find(kept.path)) << listed;
    EXPECT_EQ(stranger_line + "\n", m_run->tree().read("dat/del_cidinfo.dat"));
    const std::string log = m_run->tree().read("dat/del_file.dat");
    // Two lines in the log: the "#cleaning choice" marker and the logged line after it, as in
    // marked_choice.
    EXPECT_EQ(2u, count_of(log, "\n"));
    // The logged line ends with "-CID-size", the same text as the CID-list entry for the file.
    EXPECT_EQ(1u, count_of(log, "-" + chosen_line + "\n")) << log;

    // Later passes and a restart neither bring it back nor choose it again.
    pass();
    out_of_service("after the next pass");
    restart(config);
    out_of_service("after a restart");
    pass();
    // The log unchanged byte for byte after more passes and a restart means the file was not
    // chosen a second time.
    EXPECT_EQ(log, m_run->tree().read("dat/del_file.dat"));
    EXPECT_EQ(stranger_line + "\n", m_run->tree().read("dat/del_cidinfo.dat"));

    // Now the delete takes effect: the admin port forgets the file, but its bytes remain at the
    // original path.
    EXPECT_EQ(0, remove(chosen));
    EXPECT_EQ(AdminQueryListItem::kUnknown, status_of(chosen));
    EXPECT_TRUE(chosen.content == test::read_whole_file(chosen.path)) << "the file stays on disk";
    // A delete leaves a candidate a candidate; only a file set aside by cleaning is removed.
    EXPECT_EQ(0, remove(late));
    EXPECT_EQ(AdminQueryListItem::kCandidate, status_of(late));

    // Deleted stays deleted, without the file being identified again.
    const size_t before = m_run->node().stdout_text().size();
    pass();
    EXPECT_EQ(AdminQueryListItem::kUnknown, status_of(chosen));
    EXPECT_EQ(std::string::npos, m_run->node().stdout_text().substr(before).find(hashed(chosen)));
    EXPECT_EQ("served", outcome(*m_run, kept, true));
}

// Two files reported as finished downloads are copied into the collect directory under their CID
// names. They then stay seeds through passes and a restart, while a non-media file placed there by
// hand is never taken up.
TEST_F(OperatorCommandsTest, CollectedFilesStayThroughPassesAndRestarts) {
    // Only media file names are seed files, and the collect directory is no seed directory.
    const std::string config = std::string(kQuietUpdater) +
                               "distserver.load.only.media.file=1\n"
                               "distserver.named.bycid=1\n"
                               "distserver.seedfile.collect.pub.dir.list=" +
                               m_run->tree().path("pub") + "\n";
    SharedFile one;
    one.content = test::patterned_content(300000, 6);
    one.size = one.content.size();
    one.path = m_run->tree().write("films/incoming/one.bin", one.content);
    SharedFile two;
    two.content = test::patterned_content(310000, 7);
    two.size = two.content.size();
    two.path = m_run->tree().write("films/incoming/two.bin", two.content);
    // Both identifiers are needed because the report below carries them.
    for (SharedFile* f : {&one, &two}) {
        uint32_t len = 20, blocks = 0;
        ASSERT_EQ(0, FileUtil::calc_cid(f->path, f->cid, &len));
        len = 20;
        ASSERT_EQ(0, FileUtil::calc_gcid(f->path, f->gcid, &len, &blocks));
    }
    // Another file has the second one's name already; and a stray file the server did not
    // collect stays out.
    const std::string name_two = hex_encode(two.cid, 20);
    // A file already holds two's CID name, so the server must pick another name for two's copy.
    m_run->tree().write("pub/" + name_two, "older");
    SharedFile stray;
    // A non-media file in the collect directory that no report brings in; it must never be listed
    // or hashed.
    stray.path = m_run->tree().write("pub/notes.bin", test::patterned_content(300000, 8));
    stray.size = 300000;
    start(config);

    for (const SharedFile* f : {&one, &two}) {
        // A report with status 1 and a ratio of 100 marks the download as complete, so the server
        // collects the file.
        AdminCmdReportPartFile r;
        r.m_stat = 1;
        r.m_down_ratio = 100;
        r.m_filepath = f->path;
        r.m_filesize = f->size;
        std::memcpy(r.m_cid, f->cid, 20);
        std::memcpy(r.m_gcid, f->gcid, 20);
        ASSERT_EQ(0, result_of<AdminCmdReportPartFileResp>(exchange(r), kAdminReportPartFileResp));
    }
    // The name was taken, so two's copy lands under its CID name with "1" appended. one, with no
    // clash, gets the plain CID name.
    ASSERT_TRUE(two.content == m_run->tree().read("pub/" + name_two + "1"));
    ASSERT_TRUE(one.content == m_run->tree().read("pub/" + hex_encode(one.cid, 20)));

    auto served = [&](const char* when) {
        for (const SharedFile* f : {&one, &two}) {
            EXPECT_EQ(AdminQueryListItem::kSeed, status_of(*f)) << when;
            EXPECT_EQ("served", outcome(*m_run, *f, false)) << when;
        }
    };
    served("once collected");
    // Two passes, then a restart, must each find both copies still in service.
    pass();
    pass();
    served("two passes later");
    restart(config);
    served("after a restart");
    EXPECT_EQ(std::string::npos,
              test::read_whole_file(m_run->tree().path("dat/seedfiles.dat")).find(stray.path));
    EXPECT_EQ(std::string::npos, m_run->node().stdout_text().find(hashed(stray)));
}

// Three old films of 400000 bytes make 1200000 bytes against a 1 MiB threshold of 1048576. The
// excess of 151424 bytes is covered by one film, so only a, the first line of the CID list, is set
// aside. That stays true across passes and a restart.
TEST_F(OperatorCommandsTest, CleaningSetsAsideOnlyWhatCoversTheExcessAcrossPasses) {
    // Three films of 400 000 bytes against a threshold of 1 MiB: one of them covers the excess.
    const SharedFile& a = m_run->share("a.rmvb", 400000, 11);
    const SharedFile& b = m_run->share("b.rmvb", 400000, 12);
    const SharedFile& c = m_run->share("c.rmvb", 400000, 13);
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    std::string listed;
    for (const SharedFile* f : {&a, &b, &c}) {
        ASSERT_EQ(0, ::utimes(f->path.c_str(), old));
        listed += hex_encode(f->cid, 20) + "-400000\n";
    }
    m_run->tree().write("dat/del_cidinfo.dat", listed);
    const std::string config = std::string(kQuietUpdater) +
                               "distserver.clean.files.enabled=1\n"
                               "distserver.clean.files.size.threshold.mb=1\n"
                               "distserver.clean.files.ttl.min.hours=1\n";
    start(config);
    // The checks cover a refused and gone from seedfiles.dat, b and c kept, a's line removed from
    // the CID list, and exactly one marker at the very start of the log, naming a.
    auto only_a_aside = [&](const char* when) {
        EXPECT_EQ("refused", outcome(*m_run, a, true)) << when;
        EXPECT_EQ("served", outcome(*m_run, b, true)) << when;
        EXPECT_EQ("served", outcome(*m_run, c, true)) << when;
        const std::string dat = test::read_whole_file(m_run->tree().path("dat/seedfiles.dat"));
        EXPECT_EQ(std::string::npos, dat.find(a.path)) << when;
        EXPECT_NE(std::string::npos, dat.find(b.path)) << when;
        EXPECT_NE(std::string::npos, dat.find(c.path)) << when;
        // The expected CID list is the original with its first line, a's entry, cut off.
        EXPECT_EQ(listed.substr(listed.find('\n') + 1), m_run->tree().read("dat/del_cidinfo.dat"))
            << when;
        const std::string choices = m_run->tree().read("dat/del_file.dat");
        EXPECT_EQ(1u, count_of(choices, "#cleaning choice ")) << when << choices;
        // Only the marker line itself is compared, because the logged line after it carries a
        // timestamp of the node's own.
        EXPECT_EQ(0u, choices.find(marked_choice(a).substr(0, marked_choice(a).find('\n'))))
            << when << choices;
    };
    // The first pass covers the excess; the next two must choose nothing more.
    for (int i = 0; i < 3; ++i)
        pass();
    only_a_aside("after three passes");
    restart(config);
    only_a_aside("after a restart");
    pass();
    only_a_aside("after a pass after the restart");
}

// Log lines from an earlier version set nothing aside. A file leaves service only for a marker
// directly followed by its own logged line, and only while cleaning is enabled.
TEST_F(OperatorCommandsTest, OnlyChoicesRecordedAsSuchSetFilesAsideAndOnlyWhileCleaningIsOn) {
    const SharedFile& a = m_run->share("a.rmvb", 300000, 14);
    const SharedFile& b = m_run->share("b.rmvb", 310000, 15);
    // A threshold far above the films: no pass chooses anything itself.
    const std::string on = std::string(kQuietUpdater) +
                           "distserver.clean.files.enabled=1\n"
                           "distserver.clean.files.size.threshold.mb=100000\n";
    const std::string off = kQuietUpdater;
    // What an installation that cleaned for years with an earlier version has: a log.
    const std::string log = logged_choice(a) + logged_choice(b);
    // The marker line alone, newline included, used to build a marker whose logged line is missing
    // or names another file.
    const std::string marker_of_a = marked_choice(a).substr(0, marked_choice(a).find('\n') + 1);
    struct Case {
        const char* what;
        std::string del_file;
        // A reference to on or off, both of which outlive the cases array.
        const std::string& config;
        const char* a;
    } cases[] = {
        {"an earlier version's log, cleaning on", log, on, "served"},
        {"an earlier version's log, cleaning off", log, off, "served"},
        {"a choice, cleaning on", log + marked_choice(a), on, "refused"},
        {"a choice, cleaning off", log + marked_choice(a), off, "served"},
        {"a marker whose line was removed", log + marker_of_a, on, "served"},
        {"a marker before another file's line", marker_of_a + logged_choice(b), on, "served"},
    };
    // Each later case stops the running node, so the next start reads the del_file.dat just
    // written for that case.
    bool running = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_run->tree().write("dat/del_file.dat", c.del_file);
        if (running) {
            ASSERT_EQ(0, m_run->stop());
        }
        start(c.config);
        running = true;
        EXPECT_EQ(c.a, outcome(*m_run, a, true)) << "after the start";
        EXPECT_EQ("served", outcome(*m_run, b, true)) << "after the start";
        pass();
        EXPECT_EQ(c.a, outcome(*m_run, a, true)) << "after a pass";
        EXPECT_EQ("served", outcome(*m_run, b, true)) << "after a pass";
        // Neither the start nor the pass rewrites del_file.dat in any case.
        EXPECT_EQ(c.del_file, m_run->tree().read("dat/del_file.dat"));
    }
}

// The unpublish command from distctl withdraws a seed in service, a seed without its index, a
// candidate and a freshly collected copy. Each answer says which kind it withdrew, and a file the
// server does not know yields code 1 and a message.
TEST_F(OperatorCommandsTest, UnpublishWithdrawsAFileInEveryStateOrSaysNothingWasWithdrawn) {
    const std::string config = std::string(kQuietUpdater) +
                               "distserver.load.only.media.file=1\n"
                               "distserver.named.bycid=1\n"
                               "distserver.seedfile.collect.pub.dir.list=" +
                               m_run->tree().path("pub") + "\n";
    // The same collecting configuration as the collect test, so a reported download becomes a seed
    // in pub.
    const SharedFile& served = m_run->share("served.rmvb", 300000, 21);
    const SharedFile& unindexed = m_run->share("unindexed.rmvb", 310000, 22);
    const SharedFile& late = m_run->share("late.rmvb", 320000, 23);
    m_run->tree().write("films/late.rmvb.conf",
                        "distfiles.pub.active=1\ndistfiles.pub.starttime=20000101\n"
                        "distfiles.pub.stoptime=20000102\n");
    SharedFile incoming;
    incoming.content = test::patterned_content(330000, 24);
    incoming.size = incoming.content.size();
    incoming.path = m_run->tree().write("films/incoming/new.bin", incoming.content);
    ASSERT_TRUE(incoming.identify());
    // Puts a file into pub before the node starts.
    m_run->tree().write("pub/.keep", "");
    start(config);

    // Collected since the last pass: served, with no index yet.
    AdminCmdReportPartFile r;
    r.m_stat = 1;
    r.m_down_ratio = 100;
    r.m_filepath = incoming.path;
    r.m_filesize = incoming.size;
    std::memcpy(r.m_cid, incoming.cid, 20);
    std::memcpy(r.m_gcid, incoming.gcid, 20);
    ASSERT_EQ(0, result_of<AdminCmdReportPartFileResp>(exchange(r), kAdminReportPartFileResp));
    // The collected copy lives in pub under the CID name, so its index and status are looked up at
    // that path.
    SharedFile collected = incoming;
    collected.path = m_run->tree().path("pub/" + hex_encode(incoming.cid, 20));
    ASSERT_EQ(AdminQueryListItem::kSeed, status_of(collected));
    ASSERT_FALSE(file_exists(index_of(*m_run, collected)));
    // Its index gone (as while a film is identified anew): the next pass would hash it again.
    ASSERT_EQ(0, ::unlink(index_of(*m_run, unindexed).c_str()));

    struct Case {
        const char* what;
        const SharedFile& file;
        const char* said;
    } cases[] = {
        {"a seed file in service", served, "withdrew seed file "},
        {"a seed file without its index", unindexed, "withdrew seed file "},
        {"a candidate", late, "withdrew candidate "},
        {"a file collected since the last pass", collected, "withdrew seed file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string said;
        // Withdrawing through distctl with --path sets the index text. Files that had no index,
        // unindexed and collected, end up with one holding that text.
        EXPECT_EQ(0, distctl_run({"unpublish", hex_encode(c.file.cid, 20),
                                  std::to_string(c.file.size), "--path", "withdrawn"},
                                 said));
        EXPECT_NE(std::string::npos, said.find(c.said)) << said;
        EXPECT_EQ("withdrawn", test::read_whole_file(index_of(*m_run, c.file)));
    }
    // A file the server does not know: nothing is withdrawn, and the answer says so.
    SharedFile unknown;
    unknown.size = 340000;
    std::memset(unknown.cid, 0xAA, 20);
    std::memset(unknown.gcid, 0xBB, 20);
    // The admin command answers 1 for the unknown file, and distctl exits with 1 and a message.
    EXPECT_EQ(1, unpublish(unknown, "withdrawn"));
    std::string said;
    EXPECT_EQ(1, distctl_run({"unpublish", hex_encode(unknown.cid, 20), "340000"}, said));
    EXPECT_NE(std::string::npos, said.find("knows no file")) << said;

    const size_t before = m_run->node().stdout_text().size();
    // After the pass and after the restart, every withdrawn file is unknown to the admin port,
    // refused to peers, and its index still holds "withdrawn".
    auto gone = [&](const char* when) {
        for (const Case& c : cases) {
            EXPECT_EQ(AdminQueryListItem::kUnknown, status_of(c.file)) << c.what << " " << when;
            EXPECT_EQ("refused", outcome(*m_run, c.file, false)) << c.what << " " << when;
            EXPECT_EQ("withdrawn", test::read_whole_file(index_of(*m_run, c.file)))
                << c.what << " " << when;
        }
    };
    pass();
    gone("after the pass");
    // Nothing withdrawn was read for its identifiers.
    const std::string since = m_run->node().stdout_text().substr(before);
    // No withdrawn file, not even the unindexed one, was hashed by the pass.
    for (const Case& c : cases)
        EXPECT_EQ(std::string::npos, since.find(hashed(c.file))) << c.what;
    restart(config);
    gone("after a restart");
    // Withdrawing leaves the collected copy's bytes in pub.
    EXPECT_TRUE(collected.content == m_run->tree().read("pub/" + hex_encode(incoming.cid, 20)))
        << "the file stays on disk";
}

// With every listed file set aside by cleaning, the node empties the CID list left by an earlier
// run. A one-file query by path checks side files beside the path as given, so a symlink is judged
// by its own side files, not its target's.
TEST_F(OperatorCommandsTest, CidListAndDiskCheckFollowTheFilesAsNamed) {
    const SharedFile& a = m_run->share("a.rmvb", 300000, 31);
    const SharedFile& b = m_run->share("b.rmvb", 310000, 32);
    // Every file set aside by cleaning: the CID list an earlier run left lists none of them.
    m_run->tree().write("dat/del_file.dat", marked_choice(a) + marked_choice(b));
    // The CID list holds "CID,size" lines, one per file, both of them chosen by the markers above.
    m_run->tree().write("seedfilelist/seedfilelist.dat",
                        hex_encode(a.cid, 20) + ",300000\n" + hex_encode(b.cid, 20) + ",310000\n");
    start(std::string(kQuietUpdater) + "distserver.clean.files.enabled=1\n");
    // Polls every 50 ms until the node has emptied the list, failing after kDeadline of 30 s.
    const auto until = steady_clock::now() + kDeadline;
    while (m_run->tree().read("seedfilelist/seedfilelist.dat") != "") {
        ASSERT_LT(steady_clock::now(), until)
            << m_run->tree().read("seedfilelist/seedfilelist.dat");
        std::this_thread::sleep_for(milliseconds(50));
    }

    // QUERYLIST by path reads the side files beside the path asked for, a link's own.
    const std::string other_md5 = std::string(32, '0') + "\n";
    // The body is 21 bytes long, the size the query below asks for, and the .md5 beside it holds a
    // digest that is not the body's.
    const std::string target = m_run->tree().write("films/store/t.bin", "not the digest's body");
    m_run->tree().write("films/store/t.bin.md5", other_md5);
    const std::string link = m_run->tree().path("films/link.bin");
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    // Queries one file by path with a made-up CID and size 21. It yields the item's status, or -1
    // when the answer is missing, of another type, or not exactly one item.
    auto checked = [&](const std::string& path) {
        AdminCmdQueryFileList q;
        q.m_by_what = AdminCmdQueryFileList::kOneFile;
        std::memset(q.m_cid, 0x55, 20);
        q.m_filesize = 21;
        q.m_filepath = path;
        const AdminCommandPtr answer = exchange(q);
        if (!answer || answer->type_id() != kAdminQueryListResp)
            return -1;
        const auto& items = static_cast<const AdminCmdQueryListResp&>(*answer).m_items;
        return items.size() == 1 ? static_cast<int>(items[0].status) : -1;
    };
    EXPECT_EQ(AdminQueryListItem::kOnDisk, checked(target));
    // The target's .md5 does not count for the link, which has none beside it.
    EXPECT_EQ(AdminQueryListItem::kUnknown, checked(link)) << "no .md5 beside the link";
    m_run->tree().write("films/link.bin.md5", other_md5);
    m_run->tree().write("films/store/t.bin.xcid", "x");
    // A .xcid beside the target turns its answer to unknown. The link, which now has only its own
    // .md5 beside it, reads as on disk.
    EXPECT_EQ(AdminQueryListItem::kUnknown, checked(target));
    EXPECT_EQ(AdminQueryListItem::kOnDisk, checked(link));
}

}  // namespace
}  // namespace tarn
