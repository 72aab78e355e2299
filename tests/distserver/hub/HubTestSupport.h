#pragma once
// Shared by the hub thread tests: a catalogue and a clock of the test's own, the context the
// threads are built with (its external address list recorded), a reader of the resource lists
// a fake hub received, and polling against a deadline.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/AppClock.h"
#include "common/ByteBuffer.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/hub/HubContext.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"

namespace tarn::test {

constexpr const char* kPeerId = "001A2B3C4D5E0000";

using Bytes = std::vector<uint8_t>;

// Appends fields in wire order, little-endian, so that an expected message reads like its
// layout.
class HubWire {
public:
    HubWire& u8(uint8_t v) { return put(v, 1); }
    HubWire& u16(uint16_t v) { return put(v, 2); }
    HubWire& u32(uint32_t v) { return put(v, 4); }
    HubWire& u64(uint64_t v) { return put(v, 8); }
    HubWire& text(const std::string& s) {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    HubWire& fill(size_t n, uint8_t v) {
        m_bytes.insert(m_bytes.end(), n, v);
        return *this;
    }
    HubWire& bytes(const Bytes& b) {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    HubWire& put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes m_bytes;
};

// Waits until `done` holds, polling against a deadline.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class HubFixture {
public:
    TempDir dir;
    TestClock clock;
    std::shared_ptr<CatalogueSettings> settings = make_settings(clock);
    SeedFileList catalogue{settings};
    AppClock app_clock;

    // The context, with `external` as the first external address (0: none known yet).
    HubContext context(uint32_t external = 0x0A00000Bu) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_external.clear();
            if (external != 0)
                m_external.push_back(external);
        }
        return HubContext{catalogue, app_clock, kPeerId,
                          [this] {
                              std::lock_guard<std::mutex> guard(m_lock);
                              return m_external.empty() ? 0u : m_external.front();
                          },
                          [this](uint32_t ip) {
                              std::lock_guard<std::mutex> guard(m_lock);
                              for (uint32_t known : m_external) {
                                  if (known == ip)
                                      return;
                              }
                              m_external.push_back(ip);
                          }};
    }
    std::vector<uint32_t> external_ips() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_external;
    }

    // Complete files of 1 MB and up, CID and GCID from their number.
    void add_files(int count, uint8_t first = 1) {
        for (int i = 0; i < count; ++i) {
            const uint8_t n = static_cast<uint8_t>(first + i);
            catalogue.add_seedfile(
                make_record("/films/f" + std::to_string(n) + ".rmvb", 1000000 + n, n, n, settings),
                false);
        }
    }

private:
    mutable std::mutex m_lock;  // guards m_external: the threads read and add to it
    std::vector<uint32_t> m_external;
};

// The parameters of a REPORTRCLIST as a fake hub received them (after the id byte).
struct ReportedList {
    struct File {
        uint64_t size = 0;
        ContentId cid{};
        ContentId gcid{};
    };
    std::string peer_id;
    uint32_t external_ip = 0;
    uint16_t upload_port = 0;
    uint32_t product_flag = 0;
    std::vector<File> files;

    static bool parse(const std::vector<uint8_t>& params, ReportedList& out) {
        ByteBuffer in(params.data(), static_cast<int32_t>(params.size()));
        uint32_t peer_length = 0;
        uint32_t count = 0;
        if (!in.read_u32(peer_length) || peer_length > 64)
            return false;
        out.peer_id.assign(peer_length, '\0');
        if (!(in.read_bytes(out.peer_id.data(), static_cast<int32_t>(peer_length)) &&
              in.read_u32(out.external_ip) && in.read_u16(out.upload_port) &&
              in.read_u32(out.product_flag) && in.read_u32(count)))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            File f;
            uint32_t entry = 0, cid_length = 0, gcid_length = 0;
            if (!(in.read_u32(entry) && entry == 56 && in.read_u32(cid_length) &&
                  cid_length == 20 && in.read_bytes(f.cid.data(), 20) && in.read_u64(f.size) &&
                  in.read_u32(gcid_length) && gcid_length == 20 &&
                  in.read_bytes(f.gcid.data(), 20)))
                return false;
            out.files.push_back(f);
        }
        uint32_t tail = 0;
        return in.read_u32(tail) && tail == 1 && in.remaining() == 0;
    }
};

}  // namespace tarn::test
