#pragma once
// Film descriptions for the two film information servers ("tel" and "cnc" STS): for a media
// file, its identifiers, name, VOD URL and the MD5 of every piece listed in its .vodmd5 file,
// sent in the hub protocol's framing and encryption. The resource report thread sends them
// after its reports.
#include <cstdint>
#include <string>
#include <vector>

#include "distserver/hub/CatalogueSnapshot.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/HubEndpoint.h"

namespace tarn {

class ConfigReader;
class HubSocket;
struct HubSharedSettings;

struct StsSettings {
    HubEndpoint tel_sts;
    HubEndpoint cnc_sts;
    // Descriptions are sent only while the catalogue holds media files only.
    bool only_media_file = true;
    std::string vodurl_host;  // empty: the first external address
    uint16_t upload_port = 8000;
    std::string system_file_path = "../sysfile/";

    static StsSettings from_config(const ConfigReader& config, const HubSharedSettings& shared);
};

// One film description. The message is the 12-byte hub header (version 1, sequence 0) and the
// encrypted body: u8 215; url, name and desc as u32 length and bytes; u32 20 and the CID; u64
// file size; u32 20 and the GCID; u32 piece count and per piece u32 16, its MD5 and u32 length.
struct movie_info_struct {
    struct Piece {
        uint32_t length = 0;
        uint8_t md5[16] = {};
    };

    ContentId cid{};
    ContentId gcid{};
    uint64_t file_size = 0;
    std::string name;
    std::string desc;
    std::string url;
    std::vector<Piece> pieces;

    // 73 + the three text lengths + 24 per piece.
    size_t encoded_length() const;
    std::vector<uint8_t> encode() const;
    // Header and encrypted body; empty when the body cannot be encrypted.
    std::vector<uint8_t> build_message() const;

    // The pieces of a .vodmd5 file (every line before "FINISHED"), checked to follow one another
    // and to cover exactly `file_size` bytes. False, logged, otherwise.
    static bool read_vodmd5(const std::string& path, uint64_t file_size,
                            std::vector<Piece>& pieces);
};

class MovieInfoSender {
public:
    static constexpr int kConnectAttempts = 3;
    static constexpr uint8_t kRequestId = 215;
    static constexpr uint8_t kResponseId = 216;

    struct Timeouts {
        int connect_ms = 4000;    // each connect attempt
        int exchange_ms = 12000;  // the send and the answer, each
    };

    MovieInfoSender(StsSettings settings, HubContext context, Timeouts timeouts);

    // The description of one catalogue file to both servers; true when both took it.
    bool send_movie_file_to_sts(const HubFileEntry& file);
    // The description as it is sent; false (logged) when its .vodmd5 file is missing or wrong.
    bool make_movie_info(const HubFileEntry& file, movie_info_struct& info) const;
    // One message to one server and its answer: result 0 (added) and 1 (already known) succeed.
    bool exchange(HubSocket& socket, const std::vector<uint8_t>& message) const;

    const StsSettings& settings() const { return m_settings; }
    // Resolves both names again.
    void resolve();

private:
    bool send_to(const HubEndpoint& sts, const char* which, const std::vector<uint8_t>& message);

    StsSettings m_settings;
    const HubContext m_context;
    const Timeouts m_timeouts;
};

}  // namespace tarn
