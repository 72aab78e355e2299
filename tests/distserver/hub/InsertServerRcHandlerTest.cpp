// The BCID inserter against a fake BCID hub on 127.0.0.1: the command as laid out, the .xcid file
// rebuilt when it is missing or wrong, the retries, the size limit and the thread's order.
#include "distserver/hub/InsertServerRcHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "InsertServerRcFixture.h"
#include "distserver/catalogue/FileUtil.h"
#include "hashing/Hash.h"
#include "support/FakeP2SServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::LogCapture;
using Wire = tarn::test::HubWire;

namespace {

// Two helpers feed the handler: one hashes a real sparse file and adds it to the fixture's
// catalogue, the other writes a self-consistent .xcid file for a film that is never created, so
// size limits can be tested without hashing large files.
class InsertServerRcHandlerTest : public ::testing::Test, public test::InsertServerRcFixture {
protected:
    // A real file in the catalogue under its real identifiers; its BCIDs in `bcids`.
    HubFileEntry catalogued(const std::string& name, uint64_t size,
                            std::vector<uint8_t>* bcids = nullptr) {
        const std::string path = test::make_sparse_file(dir.path() + "/films/" + name, size, name);
        uint8_t cid[20], gcid[20];
        // Each length starts as the 20-byte buffer size for the calls to fill in; blocks receives
        // the block count.
        uint32_t cid_length = 20, gcid_length = 20, blocks = 0;
        std::vector<uint8_t> ids;
        EXPECT_EQ(FileUtil::calc_cid(path, cid, &cid_length), 0);
        // calc_gcid also returns the concatenated 20-byte BCIDs, which the tests compare with what
        // the handler sends or rebuilds.
        EXPECT_EQ(FileUtil::calc_gcid(path, gcid, &gcid_length, &blocks, &ids), 0);
        auto record = std::make_unique<SeedFileInfo>("666", path, size, cid, gcid, false, settings);
        // The entry is taken before the record is moved into the catalogue, because the moved-from
        // pointer cannot be used afterwards.
        const HubFileEntry entry = HubFileEntry::from(*record);
        catalogue.add_seedfile(std::move(record), false);
        if (bcids != nullptr)
            *bcids = ids;
        return entry;
    }

    // An entry whose valid .xcid file holds `count` made-up BCIDs; the file itself is absent.
    HubFileEntry with_made_up_xcid(const std::string& path, uint32_t count) {
        // Room for count BCIDs of 20 bytes each; the i * 7 fill only makes neighbouring bytes
        // differ.
        std::vector<uint8_t> bcids(count * 20);
        for (size_t i = 0; i < bcids.size(); ++i)
            bcids[i] = static_cast<uint8_t>(i * 7);
        HubFileEntry entry;
        entry.path = path;
        // Sized as count blocks of 2097152 bytes (2 MiB), so the size agrees with the BCID count
        // the .xcid file records.
        entry.file_size = uint64_t(count) * 2097152;
        entry.cid = test::make_id(0x42);
        // The GCID is the SHA-1 of the concatenated BCIDs, which makes the file valid rather than
        // merely well formed.
        sha1(bcids.data(), bcids.size(), entry.gcid.data());
        EXPECT_EQ(FileUtil::write_xcid_file(FileUtil::side_file_path(sysfile, path, ".xcid"),
                                            entry.cid.data(), entry.gcid.data(), bcids.data(),
                                            static_cast<int32_t>(count), entry.file_size),
                  0);
        return entry;
    }
};

TEST_F(InsertServerRcHandlerTest, MissingXcidIsBuiltBeforeTheBcidsAreSent) {
    std::vector<uint8_t> bcids;
    // 600000 bytes span three 256 KiB blocks, the third partly filled, so there are 3 x 20 = 60
    // bytes of BCIDs.
    const HubFileEntry film = catalogued("a.rmvb", 600000, &bcids);  // 3 blocks of 256 KiB
    ASSERT_EQ(bcids.size(), 60u);
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    LogCapture log("InsertServerRcHandler");
    EXPECT_TRUE(handler.insert_one(film));

    const std::string xcid = handler.xcid_path(film);
    // verify_xcid_file returns the block count of a valid file, so 3 shows the handler built it
    // with all three BCIDs.
    EXPECT_EQ(FileUtil::verify_xcid_file(xcid), 3);
    EXPECT_TRUE(log.contains("successfully create xcid file '" + xcid + "'"));
    EXPECT_TRUE(log.contains("successfully send INSERTBCID to hub #127.0.0.1"));
    const std::vector<FakeP2SServer::Received> received = hub.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].version, 50);
    EXPECT_EQ(received[0].type_id, 2013);
    EXPECT_EQ(received[0].tag, 0x040500F1u);
    // Peer id, then the GCID in the identifier field, then the BCIDs.
    const Wire params = Wire()
                            .u32(16)
                            .text(test::kPeerId)
                            .u32(20)
                            .bytes(test::Bytes(film.gcid.begin(), film.gcid.end()))
                            .u32(60)
                            .bytes(bcids);
    // Each field is prefixed by its byte length: 16 for the peer id, 20 for the GCID and 60 for
    // the three BCIDs together, not their count.
    EXPECT_EQ(received[0].params, params.bytes());
}

TEST_F(InsertServerRcHandlerTest, WrongXcidFilesAreRebuilt) {
    std::vector<uint8_t> bcids;
    const HubFileEntry film = catalogued("b.rmvb", 300000, &bcids);
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    const std::string xcid = handler.xcid_path(film);
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    // Both cases run in turn against the same .xcid path, so the second overwrites the file the
    // first case had rebuilt.
    const Case cases[] = {
        {"garbage", [&] { dir.write("sysfile/" + xcid.substr(sysfile.size()), "not an xcid"); }},
        {"another file's",
         [&] {
             // Written to the side path of the same film, with two BCIDs and a GCID that is not
             // this film's.
             with_made_up_xcid(film.path, 2);  // well formed, other GCID
         }},
    };
    for (const Case& c : cases) {
        c.spoil();
        std::vector<uint8_t> loaded;
        // load_bcids must notice the spoiled file, rehash the film and still hand back its real
        // BCIDs.
        EXPECT_TRUE(handler.load_bcids(film, loaded)) << c.what;
        EXPECT_EQ(loaded, bcids) << c.what;
        uint8_t cid[20], gcid[20];
        uint64_t size = 0;
        // The rewritten file must now carry the catalogued GCID, not the spoiled one.
        ASSERT_TRUE(FileUtil::read_xcid_info(xcid, cid, 20, gcid, 20, &size)) << c.what;
        EXPECT_EQ(0, std::memcmp(gcid, film.gcid.data(), 20)) << c.what;
    }
}

TEST_F(InsertServerRcHandlerTest, FileChangedSinceItWasCataloguedIsNotSent) {
    HubFileEntry film = catalogued("c.rmvb", 300000);
    // Flipping one byte makes the entry disagree with what the file on disk hashes to, so
    // insert_one refuses before any connection to the hub.
    film.gcid[0] ^= 0xFF;
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    LogCapture log("InsertServerRcHandler");
    EXPECT_FALSE(handler.insert_one(film));
    EXPECT_EQ(hub.received_count(), 0u);
    EXPECT_TRUE(log.contains("no longer has the GCID it is catalogued with"));
}

TEST_F(InsertServerRcHandlerTest, ASilentHubGetsThreeAttemptsPerFile) {
    // Only type 2013 is left unanswered, so every INSERTBCID times out.
    hub.set_reply(2013, FakeP2SServer::Reply::stay_silent());
    catalogued("d.rmvb", 300000);
    catalogued("e.rmvb", 300001);
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    handler.insert_all_seedfiles();
    // Two catalogued files times three attempts each gives six received commands.
    EXPECT_EQ(hub.received_count(), 6u);
}

TEST_F(InsertServerRcHandlerTest, FilesWithMoreBcidsThanOneCommandCarriesAreSkipped) {
    // 52 + 16 + 20 n bytes, padded, must fit 49152 with the header: 2453 BCIDs do, 2454 not.
    const HubFileEntry fits = with_made_up_xcid("/films/fits.rmvb", 2453);
    // No film file is made here; only the two .xcid files are written, so the handler decides from
    // the BCID count they record.
    const HubFileEntry too_big = with_made_up_xcid("/films/huge.rmvb", 2454);
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    LogCapture log("InsertServerRcHandler");
    EXPECT_TRUE(handler.insert_one(fits));
    EXPECT_FALSE(handler.insert_one(too_big));
    // Only the film that fits reaches the hub.
    EXPECT_EQ(hub.received_count(), 1u);
    EXPECT_TRUE(log.contains(
        "seedfile '/films/huge.rmvb' has 2454 BCIDs, more than one INSERTBCID can carry"));
}

TEST_F(InsertServerRcHandlerTest, ThreadEndsAtOnceWhenNotAllowedOrWithoutHubUrlPrefix) {
    const HubFileEntry film = catalogued("f.rmvb", 300000);
    struct Case {
        bool allowed;
        std::string prefix;
        const char* line;
    };
    const Case cases[] = {
        {false, "http://hub.example/",
         "insert serverrc to hub not allowed, so insert handler exit now."},
        {true, "", "hub url prefix not specified in configuration!!"},
    };
    for (const Case& c : cases) {
        InsertServerRcSettings s = insert_settings();
        s.allowed = c.allowed;
        s.hub_url_prefix = c.prefix;
        InsertServerRcHandler handler(s, context(), kShort);
        // add_file accepts the file only when inserting is allowed; with an empty prefix it is
        // still queued.
        EXPECT_EQ(handler.add_file(film), c.allowed);
        LogCapture log("InsertServerRcHandler");
        ASSERT_TRUE(handler.start());
        // The thread ends by itself, without request_stop.
        EXPECT_TRUE(test::eventually([&] { return !handler.is_running(); }));
        handler.join();
        EXPECT_TRUE(log.contains(c.line));
    }
    // Neither case opened a connection to the hub.
    EXPECT_EQ(hub.connection_count(), 0u);
}

TEST_F(InsertServerRcHandlerTest, ThreadSendsTheCatalogueThenTheFilesStillInIt) {
    const HubFileEntry first = catalogued("g.rmvb", 300000);
    InsertServerRcHandler handler(insert_settings(), context(), kShort);
    // Catalogued only to get real files and identifiers; both are removed again so they reach the
    // handler through add_file instead.
    const HubFileEntry added = catalogued("h.rmvb", 300001);
    const HubFileEntry gone = catalogued("i.rmvb", 300002);
    // Only the first file was there when the thread began; the other two are announced.
    catalogue.remove_seedfile(catalogue.find_by_cid(added.file_size, added.cid.data()));
    catalogue.remove_seedfile(catalogue.find_by_cid(gone.file_size, gone.cid.data()));
    ASSERT_TRUE(handler.add_file(added));
    ASSERT_TRUE(handler.add_file(gone));
    // Removed before start, so gone must never be sent.
    handler.remove_file(gone.file_size, gone.cid.data());
    ASSERT_TRUE(handler.start());
    ASSERT_TRUE(hub.wait_for_received(2));
    handler.request_stop();
    handler.join();

    const std::vector<FakeP2SServer::Received> received = hub.received();
    ASSERT_EQ(received.size(), 2u);
    // The GCID starts 24 bytes into the parameters (4-byte length, 16-byte peer id, 4-byte
    // length); the first command is the file present at start, the second the added one.
    EXPECT_TRUE(std::equal(first.gcid.begin(), first.gcid.end(), received[0].params.begin() + 24));
    EXPECT_TRUE(std::equal(added.gcid.begin(), added.gcid.end(), received[1].params.begin() + 24));
}

}  // namespace
