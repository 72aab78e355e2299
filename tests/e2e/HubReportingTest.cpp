// distnode against fake central servers inside its own network namespace: every film of its seed
// directory reaches the resource hub (REPORTRCLIST) and the BCID hub (INSERTBCID, under the
// film's GCID, with BCIDs that hash to it), and the ping server hears from it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "distserver/catalogue/FileUtil.h"
#include "hashing/Hash.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/FakeP2SServer.h"
#include "support/FakeP2SUdpServer.h"

namespace tarn {
namespace {

using test::DistnodeRun;
using test::FakeP2SServer;
using test::FakeP2SUdpServer;
using test::ProgramProcess;
using test::RuntimeTree;
using Id = std::vector<uint8_t>;

const auto kDeadline = std::chrono::seconds(30);
const char* const kFilms[] = {"a.rmvb", "b.rmvb", "sub/c.wmv"};

// (CID, GCID) of a film from the .xcid file distnode wrote for it.
bool read_xcid(const std::string& path, Id& cid, Id& gcid) {
    // A missing or unreadable file gives an empty byte vector, so it fails the size check below
    // like a short file does.
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // Anything shorter than 68 bytes counts as no .xcid; otherwise bytes 8 to 27 are taken as the
    // CID and bytes 28 to 47 as the GCID.
    if (bytes.size() < 68)
        return false;
    cid.assign(bytes.begin() + 8, bytes.begin() + 28);
    gcid.assign(bytes.begin() + 28, bytes.begin() + 48);
    return true;
}

// GCID -> CID of every file in the REPORTRCLIST commands received.
std::map<Id, Id> reported(const FakeP2SServer& hub) {
    std::map<Id, Id> files;
    for (const FakeP2SServer::Received& r : hub.received()) {
        ByteBuffer in(r.params.data(), static_cast<int32_t>(r.params.size()));
        uint32_t peer = 0, ip = 0, flag = 0, count = 0;
        uint16_t port = 0;
        std::string peer_id(16, '\0');
        // Only type 61 commands with a 16-byte peer ID and a complete header are parsed; any other
        // command is skipped whole.
        if (r.type_id != 61 || !in.read_u32(peer) || peer != 16 ||
            !in.read_bytes(peer_id.data(), 16) || !in.read_u32(ip) || !in.read_u16(port) ||
            !in.read_u32(flag) || !in.read_u32(count))
            continue;
        // Each entry is read as a 20-byte CID, a size and a 20-byte GCID, and the length fields
        // are not checked. A truncated entry ends this command's list, but the entries before it
        // stay recorded.
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t entry = 0, cid_length = 0, gcid_length = 0;
            uint64_t size = 0;
            Id cid(20), gcid(20);
            if (!in.read_u32(entry) || !in.read_u32(cid_length) || !in.read_bytes(cid.data(), 20) ||
                !in.read_u64(size) || !in.read_u32(gcid_length) || !in.read_bytes(gcid.data(), 20))
                break;
            // If the same GCID is reported twice, the later CID replaces the earlier one.
            files[gcid] = cid;
        }
    }
    return files;
}

// GCID -> whether the BCIDs sent with it hash to it, for every INSERTBCID received.
std::map<Id, bool> inserted(const FakeP2SServer& hub) {
    std::map<Id, bool> files;
    for (const FakeP2SServer::Received& r : hub.received()) {
        ByteBuffer in(r.params.data(), static_cast<int32_t>(r.params.size()));
        uint32_t peer = 0, id_length = 0, bcid_length = 0;
        std::string peer_id(16, '\0');
        Id gcid(20);
        // Only type 2013 commands with a 20-byte GCID are parsed, and only if the BCID length
        // field equals exactly the bytes left in the body.
        if (r.type_id != 2013 || !in.read_u32(peer) || peer != 16 ||
            !in.read_bytes(peer_id.data(), 16) || !in.read_u32(id_length) || id_length != 20 ||
            !in.read_bytes(gcid.data(), 20) || !in.read_u32(bcid_length) ||
            bcid_length != static_cast<uint32_t>(in.remaining()))
            continue;
        Id digest(20);
        // The SHA-1 of all the BCID bytes must equal the GCID they were sent under. If a GCID is
        // sent again, the last result wins.
        sha1(in.current(), bcid_length, digest.data());
        files[gcid] = digest == gcid;
    }
    return files;
}

using HubReportingTest = test::DistnodeRunTest;

TEST_F(HubReportingTest, EveryFilmReachesTheResourceHubAndTheBcidHub) {
    std::string why;
    // Created after entering the namespace, so that distnode, started from here, reaches them.
    FakeP2SServer phub(FakeP2SServer::Dialect::p2ps);
    phub.set_default_reply(FakeP2SServer::Reply::p2ps(54, {1}));
    FakeP2SServer bcid_hub;
    bcid_hub.set_reply(2013, FakeP2SServer::Reply::p2s_typed(2014, {1}));
    FakeP2SUdpServer ping_server;

    DistnodeRun& run = *m_run;
    const RuntimeTree& tree = run.tree();
    // Appended to the media-only settings, these point the resource hub, the BCID hub and the ping
    // server at the three fakes on loopback.
    const std::string config = std::string(test::kMediaFilesOnly) +
                               "distserver.phub.server=127.0.0.1\n"
                               "distserver.phub.server.port=" +
                               std::to_string(phub.port()) +
                               "\n"
                               "distserver.hub.server=127.0.0.1\n"
                               "distserver.hub.server.port=" +
                               std::to_string(bcid_hub.port()) +
                               "\n"
                               "distserver.insert.serverrc.to.hub.allowed=1\n"
                               "distserver.ping.server=127.0.0.1\n"
                               "distserver.ping.server.port=" +
                               std::to_string(ping_server.port()) + "\n";
    tree.write("conf/distfiles.conf",
               "distfiles.pub.active=1\n"
               "distserver.report.hub.url.prefix=http://hub.example/\n");
    std::vector<std::string> paths;
    // Each film holds its own name followed by 300000 zero bytes, so no two films have the same
    // content.
    for (const char* film : kFilms)
        paths.push_back(tree.write("films/" + std::string(film),
                                   std::string(film) + std::string(300000, '\0')));

    ASSERT_TRUE(run.start(config, why)) << why;
    ProgramProcess& node = run.node();
    // Three INSERTBCID commands are expected, one per film. A single REPORTRCLIST can list all the
    // films, so the resource hub only needs one.
    EXPECT_TRUE(bcid_hub.wait_for_received(3, kDeadline)) << node.stdout_text();
    EXPECT_TRUE(phub.wait_for_received(1, kDeadline)) << node.stdout_text();
    EXPECT_TRUE(ping_server.wait_for_datagrams(1, kDeadline));

    std::map<Id, Id> films_on_disk;  // GCID -> CID
    for (const std::string& path : paths) {
        Id cid, gcid;
        // distnode writes each film's .xcid under sysfile/. Reading them back gives the GCID and
        // CID that both hubs should have received.
        ASSERT_TRUE(
            read_xcid(FileUtil::side_file_path(tree.path("sysfile/"), path, ".xcid"), cid, gcid))
            << path;
        films_on_disk[gcid] = cid;
    }
    // Map equality checks both the set of GCIDs and the CID reported for each one.
    EXPECT_EQ(reported(phub), films_on_disk);
    const std::map<Id, bool> bcids = inserted(bcid_hub);
    // Equal sizes plus every film's GCID being found means the BCID hub heard about exactly these
    // films.
    EXPECT_EQ(bcids.size(), films_on_disk.size());
    for (const auto& [gcid, cid] : films_on_disk) {
        auto it = bcids.find(gcid);
        ASSERT_NE(it, bcids.end());
        EXPECT_TRUE(it->second) << "BCIDs do not hash to the GCID they were sent under";
    }
    // Neither fake server may have turned down any bytes distnode sent.
    EXPECT_EQ(bcid_hub.rejected_count() + phub.rejected_count(), 0u);

    // distnode must stop within the deadline with exit status 0.
    ASSERT_EQ(0, run.stop(kDeadline));
}

}  // namespace
}  // namespace tarn
