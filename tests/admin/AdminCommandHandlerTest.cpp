// What the admin port does for each command: the lists, one file and its side-file check, the
// publishing settings, withdrawal and removal, and the commands it does not take.
#include "distserver/admin/AdminCommandHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AdminHandlerFixture.h"
#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCmdPubDelFile.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdRequestStorageFile.h"
#include "admincommand/AdminCmdSendSeedFileList.h"
#include "admincommand/AdminCmdSendStorageFile.h"
#include "admincommand/AdminCmdStorageDelFile.h"
#include "admincommand/AdminCmdStorageFileResp.h"
#include "common/FileInfo.h"
#include "common/LocalTime.h"
#include "common/Text.h"
#include "distserver/admin/SideFileChecker.h"
#include "hashing/Hash.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using test::make_id;

class AdminCommandHandlerTest : public ::testing::Test, public test::AdminHandlerFixture {
protected:
    // `by_what` selects the lookup; `size`, `cid` and `path` matter only for the single-file
    // lookup (0).
    std::unique_ptr<AdminCmdQueryListResp> query(uint8_t by_what, uint64_t size = 0,
                                                 uint8_t cid = 0, const std::string& path = "") {
        AdminCmdQueryFileList q;
        q.m_by_what = by_what;
        q.m_filesize = size;
        const ContentId id = make_id(cid);
        std::memcpy(q.m_cid, id.data(), 20);
        q.m_filepath = path;
        AdminCommandPtr answer = handler().handle(q, "127.0.0.1");
        EXPECT_EQ(kAdminQueryListResp, answer->type_id());
        // The session sends a held answer once its check is done; here the check runs at once.
        if (auto* held = dynamic_cast<AdminHeldQueryListResp*>(answer.get())) {
            // A held answer's single item stays kUnknown until complete is called.
            EXPECT_EQ(AdminQueryListItem::kUnknown, held->m_items.at(0).status);
            // The check runs right away, with a callback that returns false.
            held->complete(SideFileChecker::side_file_check(held->subject(), [] { return false; }));
        }
        return std::unique_ptr<AdminCmdQueryListResp>(
            static_cast<AdminCmdQueryListResp*>(answer.release()));
    }

    // The result is returned signed, so a failure shows as -1.
    int32_t modify(uint64_t size, uint8_t cid, uint8_t type, uint32_t stop = 0) {
        AdminCmdModifyFileStatus m;
        const ContentId id = make_id(cid);
        std::memcpy(m.m_cid, id.data(), 20);
        m.m_filesize = size;
        m.m_stop_time = stop;
        m.m_priority = 2;
        m.m_min_delivery_speed = 200;
        m.m_type = type;
        AdminCommandPtr answer = handler().handle(m, "127.0.0.1");
        EXPECT_EQ(kAdminModifyStatusResp, answer->type_id());
        return static_cast<int32_t>(static_cast<AdminCmdModifyResp&>(*answer).m_result);
    }

    int32_t storage_result(const AdminCommand& command) {
        AdminCommandPtr answer = handler().handle(command, "127.0.0.1");
        EXPECT_EQ(kAdminStorageFileResp, answer->type_id());
        return static_cast<int32_t>(static_cast<AdminCmdStorageFileResp&>(*answer).m_result);
    }
};

// By-what 1 lists the seeds with status 1, 2 lists the candidates with status 2, and 3 lists seeds
// first and then candidates.
TEST_F(AdminCommandHandlerTest, ListsGiveTheirFilesWithStatusUploadedBytesAndAddress) {
    SeedFileInfo& a = add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    a.m_stat.m_total_p2p40_uploaded = 1000;
    a.m_stat.m_total_p2p50_uploaded = 234;
    add(seeds, "b.rmvb", 400000, 0x20, 0x02);
    add(candidates, "c.rmvb", 350000, 0x30, 0x03);

    struct Case {
        uint8_t by_what;
        std::vector<std::pair<uint64_t, uint8_t>> items;  // size, status
    };
    const Case cases[] = {
        {1, {{300000, 1}, {400000, 1}}},
        {2, {{350000, 2}}},
        {3, {{300000, 1}, {400000, 1}, {350000, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.by_what));
        auto answer = query(c.by_what);
        EXPECT_EQ(0u, answer->m_result);
        ASSERT_EQ(c.items.size(), answer->m_items.size());
        for (size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(c.items[i].first, answer->m_items[i].filesize);
            EXPECT_EQ(c.items[i].second, answer->m_items[i].status);
        }
    }
    const AdminQueryListItem first = query(1)->m_items[0];
    EXPECT_EQ(0, std::memcmp(make_id(0x10).data(), first.cid, 20));
    // The uploaded figure is the sum of the two upload counters: 1000 + 234 = 1234.
    EXPECT_EQ(1234u, first.uploaded);
    EXPECT_EQ(0u, first.address.find("http://127.0.0.1/a.rmvb?fid=")) << first.address;
}

// By-what 0 finds a file by size and CID in either list. For an unknown file it reports status 3,
// or 4 when the file's .md5 names another digest and no .xcid sits beside it. Paths outside the
// served directories, and size 0, answer result 1 with no item.
TEST_F(AdminCommandHandlerTest, OneFileIsFoundInEitherListOrCheckedOnDisk) {
    add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    add(candidates, "c.rmvb", 350000, 0x30, 0x03);
    // Files on disk for the side-file check, with what their ".md5" files say.
    const std::string body = "film body";
    uint8_t digest[kMd5Size];
    md5(body.data(), body.size(), digest);
    // real_md5 matches the body; other_md5 (32 zeros) does not.
    const std::string real_md5 = hex_encode(digest, sizeof digest);
    const std::string other_md5 = std::string(32, '0');
    const std::string outside = dir.write("elsewhere/x.rmvb", body);
    // This file's .md5 differs, yet the case gives no item, because its path lies outside the
    // served directories.
    dir.write("elsewhere/x.rmvb.md5", other_md5 + "  x.rmvb\n");

    struct Case {
        const char* name;
        uint64_t size;
        uint8_t cid;
        std::vector<std::pair<std::string, std::string>> files;  // under seeds/
        std::string path;
        uint32_t result;
        int status;  // -1: no item
    };
    const std::string differs = seed_path("d.rmvb");
    // In "md5 differs", a blank first line does not hide the digest on the next line.
    const Case cases[] = {
        {"seed", 300000, 0x10, {}, "", 0, 1},
        {"candidate", 350000, 0x30, {}, "", 0, 2},
        {"unknown without path", 5, 0x55, {}, "", 0, 3},
        {"md5 differs",
         5,
         0x55,
         {{"d.rmvb", body}, {"d.rmvb.md5", "\n" + other_md5 + "\n"}},
         differs,
         0,
         4},
        {"md5 equal",
         5,
         0x55,
         {{"e.rmvb", body}, {"e.rmvb.md5", real_md5}},
         seed_path("e.rmvb"),
         0,
         3},
        {"xcid beside",
         5,
         0x55,
         {{"f.rmvb", body}, {"f.rmvb.md5", other_md5}, {"f.rmvb.xcid", "x"}},
         seed_path("f.rmvb"),
         0,
         3},
        {"no md5", 5, 0x55, {{"g.rmvb", body}}, seed_path("g.rmvb"), 0, 3},
        {"short md5 line",
         5,
         0x55,
         {{"h.rmvb", body}, {"h.rmvb.md5", "0123"}},
         seed_path("h.rmvb"),
         0,
         3},
        {"missing file", 5, 0x55, {}, seed_path("none.rmvb"), 0, 3},
        {"outside the served directories", 5, 0x55, {}, outside, 1, -1},
        {"escaping with ..", 5, 0x55, {}, seed_path("../elsewhere/x.rmvb"), 1, -1},
        {"size 0", 0, 0x10, {}, "", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Files written by earlier cases stay on disk, so each case uses its own file names.
        for (const auto& [name, text] : c.files)
            dir.write("seeds/" + name, text);
        auto answer = query(0, c.size, c.cid, c.path);
        EXPECT_EQ(c.result, answer->m_result);
        if (c.status < 0) {
            EXPECT_TRUE(answer->m_items.empty());
            continue;
        }
        ASSERT_EQ(1u, answer->m_items.size());
        const AdminQueryListItem& item = answer->m_items[0];
        EXPECT_EQ(c.status, item.status);
        EXPECT_EQ(c.size, item.filesize);
        EXPECT_EQ(0, std::memcmp(make_id(c.cid).data(), item.cid, 20));
        // Items for files in neither list carry no uploaded bytes and no address.
        if (c.status >= 3) {
            EXPECT_EQ(0u, item.uploaded);
            EXPECT_EQ("", item.address);
        }
    }
    // An unknown by-what value answers result 1 with no items.
    auto bad = query(4);
    EXPECT_EQ(1u, bad->m_result);
    EXPECT_TRUE(bad->m_items.empty());

    // A link is checked with its own side files, not with those beside its target.
    dir.write("seeds/target/t.rmvb", body);
    dir.write("seeds/target/t.rmvb.md5", other_md5);
    ASSERT_EQ(0, ::symlink(seed_path("target/t.rmvb").c_str(), seed_path("link.rmvb").c_str()));
    // The link has no .md5 of its own, so the differing .md5 beside its target does not give
    // status 4.
    EXPECT_EQ(3, query(0, 5, 0x55, seed_path("link.rmvb"))->m_items.at(0).status);
    dir.write("seeds/link.rmvb.md5", other_md5);
    dir.write("seeds/target/t.rmvb.xcid", "x");
    // With its own differing .md5 the link gets 4, and the .xcid beside the target does not bring
    // it back to 3.
    EXPECT_EQ(4, query(0, 5, 0x55, seed_path("link.rmvb"))->m_items.at(0).status);
}

// The settings file is rewritten whole: a guard line, the publishing keys, and the file's other
// lines kept, all in alphabetical order. The registered entry then sees the new type, which also
// shows in the download address as srcid.
TEST_F(AdminCommandHandlerTest, ModifyStatusWritesTheSettingsFileWholeAndReloadsIt) {
    SeedFileInfo& a = add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    add(candidates, "c.rmvb", 350000, 0x30, 0x03);
    dyna.add(a.m_path, true);
    dir.write("seeds/a.rmvb.conf", "operator.note=kept\n");

    const uint32_t stop = 1893456000;  // 2030-01-01 UTC
    EXPECT_EQ(0, modify(300000, 0x10, 3, stop));
    EXPECT_EQ(
        "## DO NOT MODIFY!!\n"
        "distfiles.pub.active=1\n"
        "distfiles.pub.file.type=3\n"
        "distfiles.pub.min.delivery.speed=200\n"
        "distfiles.pub.priority=2\n"
        "distfiles.pub.starttime=0000\n"
        "distfiles.pub.stoptime=" +
            time_string(stop) +
            "\n"
            "operator.note=kept\n",
        test::read_whole_file(a.m_path + ".conf"));
    EXPECT_EQ(3, dyna.get_int(a.m_path, "distfiles.pub.file.type", 0));
    EXPECT_NE(std::string::npos, a.download_url().find("&srcid=3"));

    // A second change reloads the registered entry; a candidate gets its file too.
    EXPECT_EQ(0, modify(300000, 0x10, 1));
    EXPECT_EQ(1, dyna.get_int(a.m_path, "distfiles.pub.file.type", 0));
    EXPECT_EQ(0, modify(350000, 0x30, 2));
    EXPECT_TRUE(file_exists(seed_path("c.rmvb.conf")));
}

// A settings file that is a link is replaced by a regular file. The target's lines and its mode
// 0604 are not taken over, and the target itself keeps its text.
TEST_F(AdminCommandHandlerTest, ModifyStatusReplacesALinkedSettingsFileWithoutReadingIt) {
    add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    const std::string elsewhere = dir.write("elsewhere.conf", "secret.line=not for the film\n");
    ASSERT_EQ(0, ::chmod(elsewhere.c_str(), 0604));
    const std::string conf = seed_path("a.rmvb.conf");
    std::filesystem::create_symlink(elsewhere, conf);

    EXPECT_EQ(0, modify(300000, 0x10, 3));
    // A file of its own, with none of the link target's lines or mode; the target untouched.
    EXPECT_FALSE(std::filesystem::is_symlink(conf));
    const std::string written = test::read_whole_file(conf);
    EXPECT_EQ(std::string::npos, written.find("secret.line")) << written;
    EXPECT_NE(std::string::npos, written.find("distfiles.pub.file.type=3\n")) << written;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(conf.c_str(), &st));
    EXPECT_NE(0604u, st.st_mode & 0777);
    EXPECT_EQ("secret.line=not for the film\n", test::read_whole_file(elsewhere));
}

// A wrong CID or a wrong size both answer 1, and no .conf file appears anywhere under the
// temporary directory.
TEST_F(AdminCommandHandlerTest, ModifyStatusOfAnUnknownFileAnswersOneAndWritesNothing) {
    add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    EXPECT_EQ(1, modify(300000, 0x11, 3));
    EXPECT_EQ(1, modify(300001, 0x10, 3));
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_FALSE(ends_with(e.path().string(), ".conf")) << e.path();
}

TEST_F(AdminCommandHandlerTest, ModifyStatusThatCannotWriteReportsFailure) {
    add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    // A directory at the settings path makes the write fail, which is answered with -1.
    std::filesystem::create_directories(seed_path("a.rmvb.conf"));
    EXPECT_EQ(-1, modify(300000, 0x10, 3));
}

// Withdrawal writes the command's path text into the index file. Afterwards save_index returns
// false and leaves that text in place, whether the file was indexed, not indexed yet, or a
// candidate.
TEST_F(AdminCommandHandlerTest, PubDelFileWithdrawsAKnownFileInEveryState) {
    SeedFileInfo& a = add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    SeedFileInfo& b = add(seeds, "b.rmvb", 300000, 0x20, 0x02);
    SeedFileInfo& c = add(candidates, "c.rmvb", 300000, 0x30, 0x03);
    ASSERT_TRUE(a.save_index());
    AdminCmdPubDelFile withdraw;
    withdraw.m_filesize = 300000;
    withdraw.m_filepath = "withdrawn by the operator";
    // Indexed, not indexed yet, a candidate: each is withdrawn, and no later save undoes it.
    for (SeedFileInfo* f : {&a, &b, &c}) {
        SCOPED_TRACE(f->m_path);
        std::memcpy(withdraw.m_gcid, f->m_gcid.data(), 20);
        EXPECT_EQ(0, storage_result(withdraw));
        EXPECT_EQ("withdrawn by the operator", test::read_whole_file(f->index_path()));
        EXPECT_FALSE(f->save_index());
        EXPECT_EQ("withdrawn by the operator", test::read_whole_file(f->index_path()));
    }
    // An unknown file: nothing withdrawn, and the answer says so.
    withdraw.m_filesize = 7;
    // Size 7 matches no file, so the answer is kUnknownFile.
    EXPECT_EQ(static_cast<int32_t>(AdminCommandHandler::kUnknownFile), storage_result(withdraw));
}

// A NUL, a newline or an escape byte in the path makes each of the three storage commands answer
// -1. The withdrawal then does not happen, and the index keeps its earlier text.
TEST_F(AdminCommandHandlerTest, StorageCommandsWithAControlByteInTheirPathAreRefused) {
    SeedFileInfo& a = add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    ASSERT_TRUE(a.save_index());
    const std::string index = test::read_whole_file(a.index_path());
    AdminCmdPubDelFile withdraw;
    std::memcpy(withdraw.m_gcid, a.m_gcid.data(), 20);
    withdraw.m_filesize = 300000;
    AdminCmdRequestStorageFile request;
    AdminCmdSendStorageFile send;
    for (const std::string& bad :
         {std::string("a\0b", 3), std::string("a\nb"), std::string("\x1b")}) {
        withdraw.m_filepath = request.m_filepath = send.m_filepath = bad;
        for (const AdminCommand* c :
             std::initializer_list<const AdminCommand*>{&withdraw, &request, &send})
            EXPECT_EQ(-1, storage_result(*c)) << c->name();
    }
    EXPECT_EQ(index, test::read_whole_file(a.index_path())) << "the file is not withdrawn";
}

// Removal answers 0 for a served file, an idle file and an unknown size alike. Only the file out
// of service leaves the catalogue: its data stays on disk, its index is rewritten to its own path,
// and it is the single entry reported as deleted.
TEST_F(AdminCommandHandlerTest, StorageDelFileRemovesOnlyFilesOutOfServiceAndReportsThem) {
    SeedFileInfo& served = add(seeds, "a.rmvb", 300000, 0x10, 0x01);
    SeedFileInfo& idle = add(seeds, "b.rmvb", 400000, 0x20, 0x02);
    idle.m_in_service = false;
    const std::string idle_path = idle.m_path;
    const std::string idle_index = idle.index_path();
    ASSERT_TRUE(served.save_index());
    const std::string served_index = test::read_whole_file(served.index_path());
    AdminCmdStorageDelFile remove;
    for (const SeedFileInfo* r : {&served, &idle}) {
        std::memcpy(remove.m_gcid, r->m_gcid.data(), 20);
        remove.m_filesize = r->m_file_size;
        EXPECT_EQ(0, storage_result(remove));
    }
    remove.m_filesize = 5;
    EXPECT_EQ(0, storage_result(remove));

    EXPECT_GE(seeds.find_by_cid(300000, make_id(0x10).data()), 0);
    EXPECT_LT(seeds.find_by_cid(400000, make_id(0x20).data()), 0);
    EXPECT_TRUE(file_exists(idle_path)) << "only the catalogue forgets it";
    // Withdrawn, so that the next load does not bring it back; the other index is untouched.
    EXPECT_EQ(idle_path, test::read_whole_file(idle_index));
    EXPECT_EQ(served_index, test::read_whole_file(served.index_path()));
    ASSERT_EQ(1u, deleted.size());
    EXPECT_EQ(400000u, deleted[0].filesize);
    EXPECT_EQ(idle_path, deleted[0].filepath);
    EXPECT_EQ(0, std::memcmp(make_id(0x20).data(), deleted[0].cid, 20));
}

// Requests to send or store files and seed lists are answered with 0 and logged at INFO with their
// content. Answer commands (QUERYLIST_RESP, DELETEFILES_RESP) produce no reply, so handle returns
// null for them.
TEST_F(AdminCommandHandlerTest, StorageCommandsAreAcknowledgedAndAnswersAreNotTaken) {
    test::LogCapture log("AdminCommandHandler", log4cplus::INFO_LOG_LEVEL);
    AdminCmdRequestStorageFile request;
    request.m_filepath = "/x";
    AdminCmdSendStorageFile send;
    AdminCmdSendSeedFileList list;
    for (const AdminCommand* c : std::initializer_list<const AdminCommand*>{&request, &send, &list})
        EXPECT_EQ(0, storage_result(*c)) << c->name();
    EXPECT_TRUE(
        log.contains("receive AdminCmdRequestStorageFile from 127.0.0.1and content: "
                     "[AdminCmdRequestStorageFile"));
    EXPECT_TRUE(log.contains("receive AdminCmdSendStorageFile from 127.0.0.1and content: "));

    AdminCmdQueryListResp answer;
    AdminCmdModifyResp deleted_resp("DELETEFILES_RESP", kAdminDeleteFilesResp);
    EXPECT_EQ(nullptr, handler().handle(answer, "127.0.0.1"));
    EXPECT_EQ(nullptr, handler().handle(deleted_resp, "127.0.0.1"));
}

}  // namespace
}  // namespace tarn
