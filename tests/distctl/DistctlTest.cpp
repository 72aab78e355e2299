// distctl against a fake admin server that answers with literal frames: the requests it sends,
// what it prints, and its exit status for answers, refusals, closes and time-outs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "FakeAdminServer.h"
#include "admin/AdminTestSupport.h"
#include "distctl/Distctl.h"
#include "distctl/DistctlOptions.h"
#include "hashing/Hash.h"
#include "support/TempDir.h"

using namespace tarn;
using namespace tarn::test;
using namespace tarn::distctl;

namespace {

// Hex spellings of 20-byte identifiers filled with one byte, as distctl prints CIDs and GCIDs; kC1
// and kC2 name files, and k61 is the GCID the fake addresses carry.
const std::string kC1 = repeat("C1", 20);
const std::string kC2 = repeat("C2", 20);
const std::string k61 = repeat("61", 20);

struct Outcome {
    int exit;
    std::string out;
    std::string err;
};

// Port 0 adds no --port, for command lines that are refused before any connection; identify, when
// given, stands in for the file identification publish would otherwise do.
Outcome run(std::vector<std::string> args, uint16_t port = 0,
            const FileIdentifier& identify = nullptr) {
    if (port != 0) {
        args.push_back("--port");
        args.push_back(std::to_string(port));
    }
    std::ostringstream out, err;
    const int exit = run_distctl(args, out, err, identify);
    return {exit, out.str(), err.str()};
}

// The time word (bytes 8 to 11) comes from the clock; the rest is compared byte for byte.
Bytes without_time(Bytes frame) {
    // Also bounded by the frame's size, so a frame shorter than 12 bytes is zeroed only as far as
    // it goes.
    for (size_t i = 8; i < 12 && i < frame.size(); ++i)
        frame[i] = 0;
    return frame;
}

// Prepends the same header words the publish test builds with Wire, with the time word zero, then
// the body length, so the result compares equal to a request passed through without_time.
Bytes frame_hex(const std::string& body_length, const std::string& body) {
    return from_hex("0A000000 E5D9274C 00000000 " + body_length + " " + body);
}

// The download address the server gives a listed file: its fid carries CID, size and GCID,
// srcid the file's type.
std::string address_for(uint8_t cid, uint64_t size, uint8_t gcid, int srcid = 0) {
    // fid is the 20-byte CID, the 64-bit size and the 20-byte GCID, base64-encoded; distctl reads
    // the GCID back from it, and gives none when the fid names another CID, as in the JSON list
    // test.
    const Bytes fid = Wire().fill(20, cid).u64(size).fill(20, gcid).bytes();
    return "http://127.0.0.1/a.rmvb?fid=" + base64_encode(fid.data(), fid.size()) +
           "&mid=0&threshold=150&tid=00&srcid=" + std::to_string(srcid);
}

Wire& list_item(Wire& w, uint8_t cid, uint64_t size, uint8_t status, uint64_t uploaded,
                const std::string& address) {
    // The item's length word is 45 plus the address's bytes, the address being the only field of
    // variable size.
    return w.u32(static_cast<uint32_t>(45 + address.size()))
        .id(cid)
        .u64(size)
        .u8(status)
        .u64(uploaded)
        .str(address);
}

Bytes result_frame(uint16_t type_id, uint32_t result) {
    // The answer type and a 32-bit result; distctl shows 0xFFFFFFFF as result -1, as the unpublish
    // test expects.
    return frame_of(Wire().u16(type_id).u32(result).bytes());
}

// The QUERYLIST answer for one file C1 of 1000 bytes (GCID 61) in the given status.
Bytes one_file(uint8_t status, int srcid = 0) {
    // Answer type 102, result 0 and one item.
    Wire body = Wire().u16(102).u32(0).u32(1);
    list_item(body, 0xC1, 1000, status, 0,
              status <= 2 ? address_for(0xC1, 1000, 0x61, srcid) : std::string());
    return frame_of(body.bytes());
}

// The look-up distctl sends for C1 of 1000 bytes before status, delete and unpublish and after a
// publish; its time word is zero to match without_time.
const Bytes kQueryC1 =
    frame_hex("27000000", "6500 00" + id_field("C1") + "E803000000000000 00000000");

}  // namespace

TEST(Distctl, ListPrintsATableOfTheServersFiles) {
    // One seed with 5000 bytes uploaded, printed as 4.9 KiB (5000 / 1024 = 4.88), and one
    // candidate without an address, whose GCID and address columns show '-'.
    const std::string seed_address = address_for(0xC1, 1000, 0x61);
    Wire body = Wire().u16(102).u32(0).u32(2);
    list_item(body, 0xC1, 1000, 1, 5000, seed_address);
    list_item(body, 0xC2, 7, 2, 0, "");
    FakeAdminServer server({FakeAdminServer::answer(frame_of(body.bytes()))});

    const Outcome o = run({"list"}, server.port());
    EXPECT_EQ(o.exit, 0) << o.err;
    EXPECT_EQ(o.out,
              "CID                                       GCID                       "
              "               SIZE  STATUS     UPLOADED  ADDRESS\n" +
                  kC1 + "  " + k61 + "  1000  seed        4.9 KiB  " + seed_address + "\n" + kC2 +
                  "  -                                            7  candidate    "
                  "   0 B  -\n"
                  "2 files: 1 seed, 1 candidate\n");
    // A single request; with no option it carries selector 03, the value --all sends in the next
    // test.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(without_time(server.requests()[0]),
              frame_hex("27000000", "6500 03" + id_field("00") + "0000000000000000 00000000"));
}

TEST(Distctl, ListChoosesTheListsAsked) {
    struct Case {
        const char* option;
        uint8_t by_what;
    } cases[] = {{"--seed", 1}, {"--candidates", 2}, {"--all", 3}};
    for (const Case& c : cases) {
        // Byte 18 follows the 16-byte header and the 2-byte type, and holds the list selector each
        // option sets.
        SCOPED_TRACE(c.option);
        FakeAdminServer server(
            {FakeAdminServer::answer(frame_of(Wire().u16(102).u32(0).u32(0).bytes()))});
        const Outcome o = run({"list", c.option}, server.port());
        EXPECT_EQ(o.exit, 0);
        EXPECT_EQ(o.out, "no files\n");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].at(18), c.by_what);
    }
}

TEST(Distctl, JsonListCarriesTheGcidFromTheAddress) {
    Wire body = Wire().u16(102).u32(0).u32(2);
    // Status 1 prints as seed; status 3 prints as unknown, keeping its number in status_code.
    list_item(body, 0xC1, 1000, 1, 5000, address_for(0xC1, 1000, 0x61));
    // An address whose fid names another file gives no GCID.
    list_item(body, 0xC2, 7, 3, 0, address_for(0xC1, 7, 0x62));
    FakeAdminServer server({FakeAdminServer::answer(frame_of(body.bytes()))});

    const Outcome o = run({"--json", "list", "--seed"}, server.port());
    EXPECT_EQ(o.exit, 0);
    EXPECT_EQ(o.out, "{\"command\":\"list\",\"result\":0,\"files\":[{\"cid\":\"" + kC1 +
                         "\",\"gcid\":\"" + k61 +
                         "\",\"size\":1000,\"status\":\"seed\",\"status_code\":1,\"uploaded\":"
                         "5000,\"address\":\"" +
                         address_for(0xC1, 1000, 0x61) + "\"},{\"cid\":\"" + kC2 +
                         "\",\"gcid\":null,\"size\":7,\"status\":\"unknown\",\"status_code\":3,"
                         "\"uploaded\":0,\"address\":\"" +
                         address_for(0xC1, 7, 0x62) + "\"}]}\n");
}

TEST(Distctl, JsonStaysValidForAnyBytesInAnAddress) {
    // A quote, a control character and bytes that are not UTF-8, as a path may hold them.
    const std::string address = std::string("http://h/a\"b\x01\xff\xc3(.rmvb");
    Wire body = Wire().u16(102).u32(0).u32(1);
    list_item(body, 0xC1, 1000, 1, 0, address);
    FakeAdminServer server({FakeAdminServer::answer(frame_of(body.bytes()))});

    const Outcome o = run({"list", "--json"}, server.port());
    EXPECT_EQ(o.exit, 0) << o.err;
    const nlohmann::json parsed = nlohmann::json::parse(o.out);
    // The quote, the control byte and the bytes that are not UTF-8 are percent-encoded, so the
    // output parses as JSON and the address stays ASCII.
    EXPECT_EQ(parsed["files"][0]["address"].get<std::string>(), "http://h/a%22b%01%FF%C3(.rmvb");
}

// The server writes a file's name into its address as it is; list prints a URL a browser or
// downloader takes, and still finds the GCID behind a '?' in the name.
TEST(Distctl, ListAddressesAreUrlEncoded) {
    const std::string query = address_for(0xC1, 1000, 0x61).substr(22);  // "?fid=..."
    struct Case {
        std::string name;
        std::string encoded;
    } cases[] = {
        {"a.rmvb", "a.rmvb"},
        {"two words.rmvb", "two%20words.rmvb"},
        {"caf\xc3\xa9.rmvb", "caf%C3%A9.rmvb"},
        {"100%#1?.rmvb", "100%25%231%3F.rmvb"},
        {"x(1)+y;z=@:~.rmvb", "x(1)+y;z=@:~.rmvb"},
    };
    // Spaces and non-ASCII bytes are encoded, as are '%', '#' and '?', which could otherwise read
    // as an escape or end the name; parentheses, '+', ';', '=', '@', ':' and '~' are kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = "http://127.0.0.1/" + c.name + query;
        Wire body = Wire().u16(102).u32(0).u32(1);
        list_item(body, 0xC1, 1000, 1, 0, address);
        // Text and JSON runs need a server each, since each fake server is scripted with one
        // answer.
        FakeAdminServer text_server({FakeAdminServer::answer(frame_of(body.bytes()))});
        const Outcome text = run({"list"}, text_server.port());
        EXPECT_NE(text.out.find("  http://127.0.0.1/" + c.encoded + query + "\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find(kC1 + "  " + k61), std::string::npos) << text.out;
        FakeAdminServer json_server({FakeAdminServer::answer(frame_of(body.bytes()))});
        const nlohmann::json parsed =
            nlohmann::json::parse(run({"list", "-j"}, json_server.port()).out);
        EXPECT_EQ(parsed["files"][0]["address"], "http://127.0.0.1/" + c.encoded + query);
        // The GCID is still read from the fid when the name holds a '?'.
        EXPECT_EQ(parsed["files"][0]["gcid"], k61);
    }
}

TEST(Distctl, StatusSendsTheSettingsGivenAndKeepsTheOthers) {
    // Each run looks the file up first, then sends start, stop, priority, minimum speed and type;
    // values not given come from the listed address and from the .conf file beside --path.
    TempDir dir;
    const std::string film = dir.write("film.rmvb", std::string(1000, 'x'));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string conf;      // film.rmvb.conf, none when empty
        std::string expected;  // start, stop, priority, min speed, type
    } cases[] = {
        {"all given",
         {"--start", "100", "--stop", "200", "--priority", "2", "--min-speed", "300", "--type",
          "5"},
         "",
         "64000000 C8000000 02 2C010000 05"},
        // The type comes from the address (srcid=7), the rest from the file's settings file.
        {"priority only",
         {"--priority", "1", "--path", film},
         "distfiles.pub.active=1\ndistfiles.pub.starttime=0000\n"
         "distfiles.pub.stoptime=19700101 00:16:40\ndistfiles.pub.priority=2\n"
         "distfiles.pub.min.delivery.speed=300\ndistfiles.pub.file.type=9\n",
         "00000000 E8030000 01 2C010000 07"},
    };
    // TZ is forced to UTC so the stop time in the settings file, 00:16:40 on 1970-01-01, reads as
    // 1000 seconds on any machine; the old value is put back after the loop.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved != nullptr ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case writes no settings file and needs none, since every value is given.
        if (!c.conf.empty())
            dir.write("film.rmvb.conf", c.conf);
        // Answers to the look-up, a seed whose address has srcid 7, and to the settings request,
        // type 104 with result 0.
        FakeAdminServer server({FakeAdminServer::answer(one_file(1, 7)),
                                FakeAdminServer::answer(result_frame(104, 0))});
        // --type 5 in the first case wins over srcid 7; in the second the address's srcid 7 is
        // taken and the settings file's type 9 is not.
        std::vector<std::string> args = {"status", kC1, "1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = run(args, server.port());
        EXPECT_EQ(o.exit, 0) << o.err;
        EXPECT_EQ(o.out, "publishing settings written for " + kC1 + " (1000 bytes)\n");
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(without_time(server.requests()[0]), kQueryC1);
        // The second request carries the C1 identifier, the size 1000 and then the five values in
        // the order of c.expected.
        EXPECT_EQ(
            without_time(server.requests()[1]),
            frame_hex("30000000", "6700" + id_field("C1") + "E803000000000000 " + c.expected));
    }
    if (saved != nullptr)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Distctl, StatusWritesNothingItCannotCompleteOrForAFileTheServerLacks) {
    TempDir dir;
    const std::string film = dir.write("film.rmvb", std::string(1000, 'x'));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        Bytes answer;
        int exit;
        std::string reason;
    } cases[] = {
        {"no path",
         {"--type", "4"},
         one_file(1),
         kExitData,
         "the current --start, --stop, --priority, --min-speed of " + kC1 +
             " (1000 bytes) are not known here"},
        {"no settings file",
         {"--type", "4", "--start", "0", "--path", film},
         one_file(2),
         kExitData,
         film + ".conf does not hold them"},
        {"unknown file", {"--type", "4"}, one_file(3), 1, "the server knows no file " + kC1},
    };
    // Each case stops after the look-up: without --path the current values are unknown, with
    // --path but no film.rmvb.conf they cannot be read, and status 3 means the server has no such
    // file, exit 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdminServer server({FakeAdminServer::answer(c.answer)});
        std::vector<std::string> args = {"status", kC1, "1000"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = run(args, server.port());
        EXPECT_EQ(o.exit, c.exit);
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        // Only the look-up went out.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // A --path that is not the file is refused before connecting.
    const Outcome o =
        run({"status", kC1, "999", "--type", "1", "--path", film}, RefusingPort().port());
    // kExitNoInput rather than the refused port's status shows the size check, 1000 bytes against
    // 999, came before any connection.
    EXPECT_EQ(o.exit, kExitNoInput);
    EXPECT_NE(o.err.find(film + " is 1000 bytes, not 999"), std::string::npos) << o.err;
}

TEST(Distctl, PublishReportsACompleteFile) {
    TempDir dir;
    const std::string path = dir.write("film.rmvb", "data");
    // identify supplies the IDs and a size of 1000 without reading the 4-byte file, so the request
    // carries 1000.
    auto identify = [](const std::string&, FileIds& ids, std::string&) {
        ids.cid = repeat("C1", 20);
        ids.gcid = repeat("61", 20);
        ids.size = 1000;
        return true;
    };
    // The server moves the file into its collect directory, under a name of its choosing.
    const std::string collected = dir.path() + "/collect/film1.rmvb";
    std::filesystem::create_directories(dir.path() + "/collect");
    // The first answer also renames the file the way the server would move it; the second answers
    // the look-up with a seed.
    FakeAdminServer server(
        {FakeAdminServer::answer(result_frame(216, 0),
                                 [&] { std::filesystem::rename(path, collected); }),
         FakeAdminServer::answer(one_file(1))});
    const Outcome o = run({"publish", path}, server.port(), identify);
    EXPECT_EQ(o.exit, 0) << o.err;
    // What the next command names the file by, where the file is now and where the server
    // serves it.
    EXPECT_EQ(o.out, "handed " + path + " to the server\nmoved to: " + collected +
                         "\nCID:     " + kC1 + "\nGCID:    " + k61 +
                         "\nsize:    1000\naddress: " + address_for(0xC1, 1000, 0x61) + "\n");
    // The file is put back so the publishes below find it at the path they name.
    std::filesystem::rename(collected, path);
    // Two requests: the publish, then the look-up by the CID identify gave.
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(without_time(server.requests()[1]), kQueryC1);
    // m_stat 1, the path, the size, CID, GCID, ratio 100, no block ranges.
    const Bytes expected = Wire()
                               .u32(10)
                               .u32(0x4C27D9E5u)
                               .u32(0)
                               .u32(static_cast<uint32_t>(68 + path.size()))
                               .u16(215)
                               .u8(1)
                               .str(path)
                               .u64(1000)
                               .bytes(from_hex(id_field("C1") + id_field("61")))
                               .u8(100)
                               .u32(0)
                               .bytes();
    // Compared whole apart from the time word, so any change in field order or width shows here.
    EXPECT_EQ(without_time(server.requests()[0]), expected);

    // A file that is not there is refused before any connection is made.
    // Moved across file systems, the file is not listed yet; the publish still succeeded.
    FakeAdminServer json_server(
        {FakeAdminServer::answer(result_frame(216, 0)), FakeAdminServer::answer(one_file(3))});
    // The look-up answers status 3, yet the publish itself counts: exit 0, with moved_to and
    // address null.
    const Outcome moving = run({"-j", "publish", path}, json_server.port(), identify);
    EXPECT_EQ(moving.exit, 0) << moving.err;
    const nlohmann::json json = nlohmann::json::parse(moving.out);
    EXPECT_EQ(json["gcid"], k61);
    EXPECT_EQ(json["size"], 1000);
    EXPECT_EQ(json["path"], path);
    EXPECT_TRUE(json["moved_to"].is_null()) << moving.out;
    EXPECT_TRUE(json["address"].is_null()) << moving.out;

    // A file on the server's machine only: where it went is not known here.
    FakeAdminServer remote_server(
        {FakeAdminServer::answer(result_frame(216, 0)), FakeAdminServer::answer(one_file(1))});
    // With --cid, --gcid and --size given no local file is read, so a path that does not exist
    // here is still published and where it went is reported as not known.
    const Outcome remote = run(
        {"publish", dir.path() + "/elsewhere.rmvb", "--cid", kC1, "--gcid", k61, "--size", "1000"},
        remote_server.port());
    EXPECT_EQ(remote.exit, 0) << remote.err;
    EXPECT_NE(remote.out.find("\nmoved to: not known here"), std::string::npos) << remote.out;

    // Both are refused with kExitNoInput, not with the refused port's status, so neither got as
    // far as connecting.
    const Outcome missing = run({"publish", dir.path() + "/none"}, RefusingPort().port(), identify);
    EXPECT_EQ(missing.exit, kExitNoInput);
    EXPECT_NE(missing.err.find("no such file"), std::string::npos);
    const Outcome directory = run({"publish", dir.path()}, RefusingPort().port(), identify);
    EXPECT_EQ(directory.exit, kExitNoInput);
    EXPECT_NE(directory.err.find("is not a regular file"), std::string::npos) << directory.err;
}

TEST(Distctl, ARefusedPublishSaysWhatTheServerTakes) {
    // What distctl sees of the file here names the reason; else it asks the server for the file.
    struct Case {
        const char* what;
        const char* name;
        size_t size;
        std::vector<Bytes> after;  // answers to the look-up that follows the refusal
        const char* said;
    } cases[] = {
        {"a small file",
         "small.rmvb",
         4,
         {},
         "it has 4 bytes, and a seed file has at least 262144"},
        {"no media name", "notes.bin", 300000, {}, "its name does not end in .rmvb, .wmv or .rm"},
        {"held out of service",
         "held.rmvb",
         300000,
         {one_file(1)},
         "out of service because cleaning"},
        {"anything else",
         "film.rmvb",
         300000,
         {one_file(3)},
         "a regular file inside its seed directories"},
    };
    // Every case gets result -1; the first two are explained from the local file alone, so no
    // look-up answer is scripted, while in the other two the look-up tells a listed file (status
    // 1) held out of service from an unlisted one (status 3).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.write(c.name, std::string(c.size, 'x'));
        std::vector<FakeAdminServer::Step> steps{
            FakeAdminServer::answer(result_frame(216, 0xFFFFFFFFu))};
        for (const Bytes& answer : c.after)
            steps.push_back(FakeAdminServer::answer(answer));
        FakeAdminServer server(steps);
        // --size equals the written length, so only the server's refusal is in play.
        const Outcome o =
            run({"publish", path, "--cid", kC1, "--gcid", k61, "--size", std::to_string(c.size)},
                server.port());
        EXPECT_EQ(o.exit, kExitOtherResult);
        EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    }
}

TEST(Distctl, DeleteSaysWhatBecameOfTheFile) {
    // The delete request carries GCID 61, taken from the listed address, then CID C1 and size
    // 1000.
    const Bytes delete_c1 =
        frame_hex("3A000000", "E100" + id_field("61") + id_field("C1") + "E803000000000000");
    struct Case {
        const char* what;
        uint8_t before, after;
        int exit;
        std::string line;
        const char* outcome;
    } cases[] = {
        {"deleted", 1, 3, 0, "deleted " + kC1 + " (1000 bytes)", "deleted"},
        {"in service", 1, 1, 2, "is still in service", "in-service"},
        {"candidate", 2, 2, 3, "is a candidate", "candidate"},
    };
    // The outcome comes from the second look-up, not from the delete's result 0: status 3 after
    // means deleted (exit 0, on stdout), while a seed still listed gives exit 2 and a candidate
    // exit 3, both on stderr.
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (json ? " json" : ""));
            FakeAdminServer server({FakeAdminServer::answer(one_file(c.before)),
                                    FakeAdminServer::answer(result_frame(230, 0)),
                                    FakeAdminServer::answer(one_file(c.after))});
            std::vector<std::string> args = {"delete", kC1, "1000"};
            if (json)
                args.push_back("--json");
            const Outcome o = run(args, server.port());
            EXPECT_EQ(o.exit, c.exit);
            EXPECT_NE((c.exit == 0 ? o.out : o.err).find(c.line), std::string::npos)
                << o.out << o.err;
            if (json) {
                const auto parsed = nlohmann::json::parse(o.out);
                // The JSON output names the same outcome as a word.
                EXPECT_EQ(parsed["outcome"], c.outcome);
            }
            // Asked before, deleted by the GCID from the address, asked again.
            const auto& requests = server.requests();
            ASSERT_EQ(requests.size(), 3u);
            EXPECT_EQ(without_time(requests[0]), kQueryC1);
            EXPECT_EQ(without_time(requests[1]), delete_c1);
            EXPECT_EQ(without_time(requests[2]), kQueryC1);
        }
    }
}

TEST(Distctl, DeleteAndUnpublishOutcomes) {
    {
        // The server does not know the file: nothing is sent to delete it.
        FakeAdminServer server({FakeAdminServer::answer(one_file(3))});
        const Outcome o = run({"delete", kC1, "1000"}, server.port());
        EXPECT_EQ(o.exit, 1);
        EXPECT_EQ(o.err, "distctl: the server knows no file " + kC1 + " (1000 bytes)\n");
        // Only the look-up went out, since there was nothing to delete.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        // A --gcid that is not the listed file's would delete another file of that size.
        FakeAdminServer server({FakeAdminServer::answer(one_file(1))});
        const Outcome o = run({"delete", kC1, "1000", "--gcid", kC2}, server.port());
        EXPECT_EQ(o.exit, kExitData);
        EXPECT_NE(o.err.find("with GCID " + k61 + ", not " + kC2), std::string::npos) << o.err;
        // The mismatch is found from the look-up's address, so no delete goes out.
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        // unpublish asks first too; a negative result becomes exit status 63.
        FakeAdminServer server({FakeAdminServer::answer(one_file(1)),
                                FakeAdminServer::answer(result_frame(230, 0xFFFFFFFFu))});
        // Even with --gcid and --path given, the look-up still goes first; result 0xFFFFFFFF is
        // reported as -1.
        const Outcome o =
            run({"unpublish", kC1, "1000", "--gcid", k61, "--path", "x"}, server.port());
        EXPECT_EQ(o.exit, kExitOtherResult);
        EXPECT_EQ(o.err, "distctl: the server answered result -1 for " + kC1 + " (1000 bytes)\n");
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(without_time(server.requests()[0]), kQueryC1);
        EXPECT_EQ(without_time(server.requests()[1]),
                  frame_hex("3F000000", "E000" + id_field("61") + id_field("C1") +
                                            "E803000000000000 01000000 78"));
    }
}

TEST(Distctl, UnpublishSaysWhatItWithdrew) {
    struct Case {
        const char* what;
        uint8_t status;
        uint32_t result;
        size_t requests;
        int exit;
        std::string line;
        const char* outcome;
    } cases[] = {
        {"seed file", 1, 0, 2, 0, "withdrew seed file " + kC1 + " (1000 bytes)", "withdrawn"},
        {"candidate", 2, 0, 2, 0, "withdrew candidate " + kC1 + " (1000 bytes)", "withdrawn"},
        // Gone from the catalogue between the question and the withdrawal.
        {"gone meanwhile", 1, 1, 2, 1, "nothing withdrawn: the server knows no file " + kC1,
         nullptr},
        {"not listed", 3, 0, 1, 1, "the server knows no file " + kC1, nullptr},
    };
    // Result 0 withdraws a seed or a candidate; result 1 after a successful look-up means the file
    // went away in between (exit 1); status 3 in the look-up stops before any withdrawal, so only
    // one request is sent.
    for (const Case& c : cases) {
        for (bool json : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (json ? " json" : ""));
            FakeAdminServer server({FakeAdminServer::answer(one_file(c.status)),
                                    FakeAdminServer::answer(result_frame(230, c.result))});
            std::vector<std::string> args = {"unpublish", kC1, "1000"};
            if (json)
                args.push_back("--json");
            const Outcome o = run(args, server.port());
            EXPECT_EQ(o.exit, c.exit);
            EXPECT_NE((c.exit == 0 ? o.out : o.err).find(c.line), std::string::npos)
                << o.out << o.err;
            // Failures have no outcome word to check.
            if (json && c.outcome != nullptr) {
                EXPECT_EQ(nlohmann::json::parse(o.out)["outcome"], c.outcome);
            }
            EXPECT_EQ(server.requests().size(), c.requests);
        }
    }
}

TEST(Distctl, NoUsableAnswerGivesAReasonAndItsExitStatus) {
    // A list answer whose header is built with 11 as the last frame_of argument, which distctl
    // rejects as an invalid answer.
    const Bytes bad_version = frame_of(Wire().u16(102).u32(0).u32(0).bytes(), 0x4C27D9E5u, 11);
    struct Case {
        const char* what;
        std::vector<FakeAdminServer::Step> script;
        int exit;
        const char* reason;
        const char* kind;
    } cases[] = {
        {"closed",
         {FakeAdminServer::close()},
         kExitClosed,
         "connection closed by 127.0.0.1:",
         "closed"},
        {"stalled",
         {FakeAdminServer::stall()},
         kExitTimedOut,
         "timed out after 300 ms waiting",
         "timed-out"},
        {"bad frame",
         {FakeAdminServer::answer(bad_version)},
         kExitInvalidAnswer,
         "invalid answer from 127.0.0.1:",
         "invalid-answer"},
        {"wrong answer",
         {FakeAdminServer::answer(result_frame(104, 0))},
         kExitInvalidAnswer,
         "unexpected answer 'MODIFYSTATUS_RESP'",
         "invalid-answer"},
    };
    AdminLogs quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAdminServer server(c.script);
        // --timeout 0.3 gives the "300 ms" of the stalled case; --json makes stdout carry an error
        // object whose kind names the failure.
        const Outcome o = run({"list", "--timeout", "0.3", "--json"}, server.port());
        EXPECT_EQ(o.exit, c.exit);
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        // The reason stays on one line: its only newline is the last character.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
        EXPECT_EQ(o.out.rfind(std::string("{\"command\":\"list\",\"error\":\"") + c.kind, 0), 0u)
            << o.out;
    }
    // With nothing listening the refusal gets its own exit status and an exact message naming host
    // and port.
    RefusingPort refusing;
    const Outcome o = run({"list"}, refusing.port());
    EXPECT_EQ(o.exit, kExitUnavailable);
    EXPECT_EQ(o.err,
              "distctl: connection refused by 127.0.0.1:" + std::to_string(refusing.port()) + "\n");
}

TEST(Distctl, BadCommandLinesAreUsageErrors) {
    // All are refused while parsing: a CID too short, a size that is not a number or is missing,
    // status with no setting given, size 010x, priority 3, 31 February, list with --path or an
    // extra word, port 0, timeout 0, --seed with --all, publish without a path and a GCID that is
    // not 40 hex digits.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"status", "C1", "1000"},
        {"status", kC1, "ten"},
        {"status", kC1},
        {"status", kC1, "1000"},
        {"status", kC1, "010x", "--type", "1"},
        {"status", kC1, "1000", "--priority", "3"},
        {"status", kC1, "1000", "--start", "2024-02-31"},
        {"list", "--path", "x"},
        {"list", "extra"},
        {"list", "--port", "0"},
        {"list", "--timeout", "0"},
        {"list", "--seed", "--all"},
        {"publish"},
        {"delete", kC1, "1000", "--gcid", "abc"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        // No port is added, so nothing would be contacted even if parsing went further.
        const Outcome o = run(args);
        EXPECT_EQ(o.exit, kExitUsage);
        EXPECT_EQ(o.err.rfind("distctl: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("Run with --help"), std::string::npos);
    }
    // A usage error under --json still prints a JSON object naming the command.
    const Outcome json = run({"--json", "status", kC1, "ten"});
    EXPECT_EQ(json.exit, kExitUsage);
    EXPECT_EQ(nlohmann::json::parse(json.out)["command"], "status");

    // Top-level help and help for one command both exit 0 and print to stdout.
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.exit, 0);
    EXPECT_NE(help.out.find("scan-rate"), std::string::npos);
    const Outcome status_help = run({"status", "--help"});
    EXPECT_EQ(status_help.exit, 0);
    EXPECT_NE(status_help.out.find("--min-speed"), std::string::npos) << status_help.out;
}

TEST(Distctl, ShortOptionsVersionAndHelpOfOneCommand) {
    Wire body = Wire().u16(102).u32(0).u32(0);
    FakeAdminServer server({FakeAdminServer::answer(frame_of(body.bytes()))});
    // -H, -p and -j stand for --host, --port and --json; an empty list comes back as an empty
    // files array.
    const Outcome short_options =
        run({"-H", "127.0.0.1", "-p", std::to_string(server.port()), "-j", "list"});
    EXPECT_EQ(short_options.exit, 0) << short_options.err;
    EXPECT_EQ(nlohmann::json::parse(short_options.out)["files"], nlohmann::json::array());
    EXPECT_EQ(server.requests().size(), 1u);

    // --version prints "distctl " and a version holding at least one digit.
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(version.out.rfind("distctl ", 0), 0u) << version.out;
    EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos) << version.out;

    // "help status" and "status --help" both print the status help, with its note on settings left
    // out.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help", "status"}, {"status", "--help"}}) {
        const Outcome help = run(args);
        EXPECT_EQ(help.exit, 0);
        EXPECT_NE(help.out.find("--min-speed"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("Those left out keep their current values"), std::string::npos)
            << help.out;
    }
    const Outcome all = run({"help"});
    EXPECT_EQ(all.exit, 0);
    EXPECT_NE(all.out.find("scan-rate"), std::string::npos) << all.out;
}

TEST(Distctl, AMistypedCommandGetsASuggestion) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"lsit"}, "'lsit' is not a distctl command; did you mean 'list'?"},
        {{"stauts", kC1, "1000"}, "did you mean 'status'?"},
        {{"-p", "3079", "--host", "h", "scna"}, "did you mean 'scan'?"},
        {{"pub"}, "did you mean 'publish'?"},
        {{"scan-rat"}, "did you mean 'scan-rate'?"},
        {{"sca"}, "did you mean 'scan' or 'scan-rate'?"},
        {{"help", "delte"}, "'delte' is not a distctl command; did you mean 'delete'?"},
        {{"frobnicate"},
         "'frobnicate' is not a distctl command; 'distctl help' lists the commands"},
    };
    // Options before a mistyped command are still parsed; near misses and prefixes get the command
    // meant, "sca" gets both commands it could start, and a word close to none gets the pointer to
    // 'distctl help'.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.exit, kExitUsage);
        EXPECT_EQ(o.err.rfind(std::string("distctl: ") + "'", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    }
}

// scan and scan-rate have their own port option; --port keeps its old meaning for them.
TEST(Distctl, TheMonitorPortHasItsOwnOption) {
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
    } cases[] = {
        {{"scan-rate"}, kMonitorPort},
        {{"scan-rate", "--monitor-port", "9001"}, 9001},
        {{"--port", "9000", "scan-rate"}, 9000},
        {{"--port", "9000", "--monitor-port", "9001", "scan"}, 9001},
        {{"--monitor-port", "9001", "list"}, kAdminPort},
        {{"-p", "3079", "--monitor-port", "9001", "list"}, 3079},
    };
    // Only parse_arguments runs: scan commands take --monitor-port, else --port, else
    // kMonitorPort, while other commands ignore --monitor-port and take --port or kAdminPort.
    for (const Case& c : cases) {
        Options options;
        EXPECT_EQ(parse_arguments(c.args, options).kind, ParseOutcome::Kind::run);
        EXPECT_EQ(options.port, c.port) << c.args.front();
    }
}

TEST(Distctl, TimesAreSecondsOrLocalDates) {
    const char* saved = std::getenv("TZ");
    const std::string previous = saved != nullptr ? saved : "";
    // TZ is set to UTC so the dates below read as UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char* text;
        bool ok;
        uint32_t seconds;
    } cases[] = {
        {"0", true, 0},
        {"1700000000", true, 1700000000},
        {"2024-05-01", true, 1714521600},
        {"2024-05-01 12:30", true, 1714566600},
        {"2024-05-01T12:30:15", true, 1714566615},
        {"2024-02-30", false, 0},
        {"2024-05-01 12", false, 0},
        {"2024-05-01x12:30", false, 0},
        {"4294967296", false, 0},
        {"-5", false, 0},
    };
    // Plain numbers are seconds; 2024-05-01 in UTC is 1714521600, 12:30 adds 45000 and 15 more
    // seconds give 1714566615; rejected are 30 February, an hour without minutes, a separator
    // other than ' ' or 'T', 4294967296 (one past the uint32_t range) and a negative number.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t seconds = 0;
        EXPECT_EQ(parse_time(c.text, seconds), c.ok);
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds);
        }
    }
    // Restores the previous TZ, or removes it if none was set.
    if (saved != nullptr)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
