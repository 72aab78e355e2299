// distnode with a catalogue far larger than usual: a sparse file beyond 128 GiB served at
// offsets above 4 GiB through every request form, and two thousand seed files held open while
// the select event server goes on serving connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "distpeer/PeerConnection.h"
#include "distpeer/PeerWire.h"
#include "distserver/catalogue/FileUtil.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunUploadPort;
using test::SharedFile;

constexpr uint64_t kGiB = 1ULL << 30;
constexpr int kWaitMs = 30000;

std::unique_ptr<peer::PeerConnection> connect_peer() {
    auto c = std::make_unique<peer::PeerConnection>();
    std::string error;
    EXPECT_TRUE(c->connect("127.0.0.1", kRunUploadPort, kWaitMs, error)) << error;
    return c;
}

bool read_until(peer::PeerConnection& c, uint8_t id, peer::Frame& f) {
    while (c.read_frame(f) == 1) {
        if (f.id == id)
            return true;
    }
    return false;
}

// Hand-shakes for `f`; the HANDSHAKERESP result, or -1 when none came.
int handshake(peer::PeerConnection& c, const SharedFile& f) {
    peer::HandshakeParams hs;
    std::memcpy(hs.gcid, f.gcid, 20);
    hs.file_size = f.size;
    peer::Frame frame;
    peer::HandshakeResp resp;
    if (!c.send_all(
            peer::frame_p2p50(54, peer::kHandshakeId, peer::handshake_params(hs, 54), false)) ||
        !read_until(c, peer::kHandshakeRespId, frame) || !peer::parse_handshakeresp(frame, resp)) {
        return -1;
    }
    return resp.result;
}

class LargeCatalogueTest : public test::DistnodeRunTest {};

// A sparse file of 129 GiB and a little more (upload blocks of 2 GiB) with known bytes at a
// few places above 4 GiB.
TEST_F(LargeCatalogueTest, FileBeyond128GiBIsServedAtOffsetsAboveFourGiB) {
    const uint64_t size = 129 * kGiB + 12345;
    const SharedFile* huge = m_run->share_identified("huge.bin", size, 1);
    if (huge == nullptr) {
        GTEST_SKIP() << "this file system cannot hold a sparse file of " << size << " bytes";
    }
    const SharedFile& f = *huge;
    struct Marker {
        uint64_t offset;
        std::string bytes;
    };
    const std::vector<Marker> markers = {
        {4 * kGiB + 1, test::patterned_content(70000, 1)},
        {66 * kGiB - 30000, test::patterned_content(70000, 2)},
        {size - 70000, test::patterned_content(70000, 3)},
    };
    {
        const int fd = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
        for (const Marker& m : markers) {
            ASSERT_EQ(static_cast<ssize_t>(m.bytes.size()),
                      ::pwrite(fd, m.bytes.data(), m.bytes.size(), static_cast<off_t>(m.offset)));
        }
        ::close(fd);
    }
    // As an earlier run leaves it: the .xcid file written after the film, which is therefore
    // not hashed again.
    const std::string xcid =
        m_run->tree().path("sysfile/" + FileUtil::side_file_path("", f.path, ".xcid"));
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, xcid.c_str(), nullptr, 0));

    struct Config {
        const char* name;
        const char* settings;
        uint64_t offered;  // what INTERESTEDRESP offers from offset 0
    };
    // The offered window of the partly-upload mode is a sixteenth of the file, more than a
    // 32-bit length holds: it is cut to the largest one, never wrapped around.
    const Config configs[] = {
        {"whole file", "", size},
        {"partly upload", "distserver.enable.bigfile.partly.upload.onetime=1\n", 0xFFFFFFFFull},
    };
    for (const Config& config : configs) {
        SCOPED_TRACE(config.name);
        std::string why;
        ASSERT_TRUE(m_run->start(config.settings, why)) << why;
        ASSERT_TRUE(m_run->node().wait_for_output("total loaded 1 seedfiles", seconds(5)));

        auto c = connect_peer();
        ASSERT_EQ(0, handshake(*c, f));
        ASSERT_TRUE(c->send_all(peer::frame_p2p50(
            54, peer::kInterestedId, peer::interested_params(1, 1024, 2147483646), false)));
        peer::Frame frame;
        ASSERT_TRUE(read_until(*c, peer::kInterestedRespId, frame));
        uint8_t ratio = 0;
        std::vector<peer::Range> ranges;
        ASSERT_TRUE(peer::parse_interestedresp(frame, ratio, ranges));
        uint64_t end = 0, total = 0;
        for (const peer::Range& r : ranges) {
            EXPECT_EQ(end, r.offset) << "ranges follow each other from 0";
            end = r.offset + r.length;
            total += r.length;
        }
        EXPECT_EQ(config.offered, total);
        EXPECT_EQ(config.offered * 100 / size, ratio);
        if (config.offered != size) {
            EXPECT_EQ(0, m_run->stop());
            continue;
        }

        for (const Marker& m : markers) {
            SCOPED_TRACE(m.offset);
            ASSERT_TRUE(c->send_all(
                peer::frame_p2p50(54, peer::kRequestId,
                                  peer::request_params(m.offset, m.bytes.size(), 1 << 20), false)));
            std::string got;
            while (got.size() < m.bytes.size()) {
                ASSERT_TRUE(read_until(*c, peer::kRequestRespId, frame)) << c->error();
                peer::RequestResp resp;
                ASSERT_TRUE(peer::parse_requestresp(frame, resp));
                ASSERT_EQ(0, resp.result);
                EXPECT_EQ(m.offset + got.size(), resp.offset);
                got.append(reinterpret_cast<const char*>(frame.params.data()) + resp.data_offset,
                           resp.data_length);
            }
            EXPECT_TRUE(got == m.bytes);
        }
        // A p2p40 GET names the file by its CID and asks for an offset past 66 GiB.
        auto old = connect_peer();
        const Marker& m = markers[1];
        ASSERT_TRUE(old->send_all(peer::frame_get(40, 7, m.offset, 65536, size, f.cid)));
        ASSERT_TRUE(read_until(*old, peer::kGetRespId, frame)) << old->error();
        uint8_t result = 1;
        uint64_t length = 0;
        ASSERT_TRUE(peer::parse_getresp(frame, result, length));
        EXPECT_EQ(0, result);
        ASSERT_EQ(65536u, length);
        std::string got(65536, '\0');
        ASSERT_TRUE(old->read_exact(got.data(), got.size()));
        EXPECT_TRUE(got == m.bytes.substr(0, 65536));
        EXPECT_EQ(0, m_run->stop());
    }
}

size_t highest_descriptor(pid_t pid) {
    size_t highest = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.')
            highest = std::max<size_t>(highest, std::stoul(e->d_name));
    }
    ::closedir(dir);
    return highest;
}

TEST_F(LargeCatalogueTest, TwoThousandOpenSeedFilesLeaveTheSelectServerServing) {
    constexpr int kFiles = 2000;
    std::vector<const SharedFile*> files;
    // At least 256 KiB each, or the catalogue would not take them.
    for (int i = 0; i < kFiles; ++i) {
        files.push_back(m_run->share_identified("f" + std::to_string(i) + ".bin", 300000 + i, i));
        ASSERT_NE(nullptr, files.back());
    }
    std::string why;
    ASSERT_TRUE(m_run->start("distserver.event.mechanism=select\n", why)) << why;
    ASSERT_TRUE(m_run->node().wait_for_output("total loaded 2000 seedfiles", seconds(5)));
    // A hand-shake opens its file, which then stays open.
    for (const SharedFile* f : files) {
        auto c = connect_peer();
        ASSERT_EQ(0, handshake(*c, *f)) << f->path;
    }
    EXPECT_GT(highest_descriptor(m_run->node().pid()), size_t(kFiles));

    // Every new connection still gets a descriptor the select set can hold.
    const SharedFile& last = *files.back();
    auto c = connect_peer();
    ASSERT_EQ(0, handshake(*c, last));
    ASSERT_TRUE(c->send_all(peer::frame_p2p50(54, peer::kRequestId,
                                              peer::request_params(0, last.size, 1 << 20), false)));
    peer::Frame frame;
    ASSERT_TRUE(read_until(*c, peer::kRequestRespId, frame)) << c->error();
    peer::RequestResp resp;
    ASSERT_TRUE(peer::parse_requestresp(frame, resp));
    EXPECT_EQ(0, resp.result);
    EXPECT_EQ(std::min<uint64_t>(last.size, 1 << 20), resp.data_length);
    EXPECT_TRUE(m_run->node().running());
    EXPECT_EQ(0, m_run->stop());
}

}  // namespace
}  // namespace tarn
