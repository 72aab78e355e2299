/*
 * Sends requests to the movie union server and reads its answers. build_request writes a header
 * whose bytes 0–1 hold the big-endian body length, byte 2 the value 1 and byte 3 the command. It
 * follows this with items made of a 16-bit big-endian type and length and then the value, a
 * signature item over those items, and an end item. call builds the frame, resolves the host,
 * connects on a fresh socket, sends the frame and reads the answer through recv_response,
 * returning 0 or a negative code for the step that failed. The four public requests differ only in
 * command and items, and get_mid_of_movie then pulls the movie id out of the answer.
 */
#include "distserver/hub/MovieUnionClient.h"

#include <cerrno>
#include <cstring>

#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "common/Text.h"
#include "distserver/hub/HubSocket.h"
#include "hashing/Hash.h"

TARN_CLASS_LOGGER(MovieUnionClient)

namespace tarn {

namespace {

// The signed bytes are enclosed in these two texts; sizeof - 1 leaves out the terminating zero.
const char kSignatureHeader[] = "QWELMO_JOINT_HEADER";
const char kSignatureFooter[] = "QWELMO_JOINT_FOOTER";

// These names appear only in log lines; any other command gets a generic name.
const char* command_name(uint8_t command) {
    switch (command) {
        case MovieUnionClient::kGetMidOfMovie:
            return "get_mid_of_movie";
        case MovieUnionClient::kDropMidOfMovie:
            return "drop_mid_of_movie";
        case MovieUnionClient::kNoticeServiceOn:
            return "notice_service_on";
        case MovieUnionClient::kNoticeServiceOff:
            return "notice_service_off";
        default:
            return "movie_union_cmd";
    }
}

// Big-endian: 0x1234 is written as 0x12 then 0x34.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Appends one item unless the frame would outgrow the request buffer.
bool append_item(std::vector<uint8_t>& frame, uint16_t type, const std::string& value) {
    // A value over 65535 bytes cannot be described by the 16-bit length, and the frame, header
    // included, must stay within kBufferSize. When the item is refused, nothing is appended.
    if (value.size() > 0xFFFF || frame.size() + MovieUnionClient::kItemHeaderLength + value.size() >
                                     MovieUnionClient::kBufferSize)
        return false;
    put_u16(frame, type);
    put_u16(frame, static_cast<uint16_t>(value.size()));
    frame.insert(frame.end(), value.begin(), value.end());
    return true;
}

}  // namespace

MovieUnionClient::MovieUnionClient(const ConfigReader& config)
    : MovieUnionClient(config, Timeouts()) {}

MovieUnionClient::MovieUnionClient(const ConfigReader& config, Timeouts timeouts)
    : m_timeouts(timeouts),
      m_host(config.get_string("distserver.movie.union.server.ip", "127.0.0.1")) {
    // An out-of-range port is logged and replaced by 0 instead of stopping construction.
    const int32_t port = config.get_int("distserver.movie.union.server.port", kDefaultPort);
    if (port < 0 || port > 65535) {
        LOG4CPLUS_ERROR(logger(), "movie union server port is invalid: " << port);
        m_port = 0;
    } else {
        m_port = static_cast<uint16_t>(port);
    }
}

// The value is written as four bytes, most significant first, so 1000 becomes 00 00 03 E8.
MovieUnionClient::Item MovieUnionClient::number_item(uint16_t type, uint32_t value) {
    Item item;
    item.type = type;
    item.value = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                  static_cast<char>(value >> 8), static_cast<char>(value)};
    return item;
}

// Takes the MD5 over the header text, the body and the footer text, and returns the digest as hex
// text.
std::string MovieUnionClient::signature(const uint8_t* body, size_t length) {
    Md5 md5;
    md5.update(kSignatureHeader, sizeof kSignatureHeader - 1);
    md5.update(body, length);
    md5.update(kSignatureFooter, sizeof kSignatureFooter - 1);
    uint8_t digest[kMd5Size];
    md5.final(digest);
    return hex_encode(digest, sizeof digest);
}

bool MovieUnionClient::build_request(uint8_t command, const std::vector<Item>& items,
                                     std::vector<uint8_t>& frame) {
    // The header starts zeroed, and its length field is filled in last, once the body is complete.
    frame.assign(kHeaderLength, 0);
    frame[2] = 1;
    frame[3] = command;
    for (const Item& item : items) {
        if (!append_item(frame, item.type, item.value))
            return false;
    }
    // The signature covers only the caller's items; it is computed before the signature and end
    // items are added.
    const std::string sign = signature(frame.data() + kHeaderLength, frame.size() - kHeaderLength);
    if (!append_item(frame, kItemSignature, sign) ||
        !append_item(frame, kItemEnd, number_item(kItemEnd, 0).value))
        return false;
    // The length counts the items, the signature and the end item, but not the header.
    const size_t body_length = frame.size() - kHeaderLength;
    frame[0] = static_cast<uint8_t>(body_length >> 8);
    frame[1] = static_cast<uint8_t>(body_length);
    return true;
}

// Walks the items until it meets the end item, an item whose value would run past length, or too
// few bytes left for another item header. Only a movie id item with a 4-byte value is taken; a
// movie id item of any other length is skipped.
bool MovieUnionClient::find_movie_id(const uint8_t* body, size_t length, uint32_t& mid) {
    size_t pos = 0;
    while (pos + kItemHeaderLength <= length) {
        const uint16_t type = get_u16(body + pos);
        const uint16_t value_length = get_u16(body + pos + 2);
        pos += kItemHeaderLength;
        if (type == kItemEnd || value_length > length - pos)
            return false;
        if (type == kItemMovieId && value_length == 4) {
            const uint8_t* v = body + pos;
            mid = uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
            return true;
        }
        pos += value_length;
    }
    return false;
}

std::string MovieUnionClient::strip_scheme(const std::string& url) {
    const size_t colon = url.find(':');
    return colon == std::string::npos ? url : url.substr(colon + 1);
}

// Returns 0 on success. Otherwise it returns -1 when room cannot hold a header, -2 when the header
// is not fully read, -4 when the result byte at buffer[4] is not 0, -5 when the body length
// exceeds the room left, and -6 when the body is not fully read. On -4 the body is left unread,
// and body_length is set only on success.
int MovieUnionClient::recv_response(HubSocket& socket, uint8_t* buffer, size_t room,
                                    uint8_t& result, size_t& body_length) const {
    if (room < kHeaderLength)
        return -1;
    size_t received = 0;
    int ret = socket.recv_exact(buffer, kHeaderLength, received);
    if (ret != 1) {
        LOG4CPLUS_WARN(logger(), "recv_movie_union_cmd_rsp recv header error:"
                                     << (ret < 0 ? errno : 0) << ", ret:" << ret);
        return -2;
    }
    const size_t length = get_u16(buffer);
    result = buffer[4];
    if (result != 0) {
        LOG4CPLUS_WARN(logger(), "recv_movie_union_cmd_rsp recv rsp result error:" << int(result));
        return -4;
    }
    if (length > room - kHeaderLength) {
        LOG4CPLUS_WARN(logger(), "recv_movie_union_cmd_rsp recv rsp body len error len:" << length);
        return -5;
    }
    ret = socket.recv_exact(buffer + kHeaderLength, length, received);
    if (ret != 1) {
        if (ret == 0) {
            LOG4CPLUS_WARN(logger(), "recv_movie_union_cmd_rsp recv rsp body len error:"
                                         << 0 << ",body_len:" << length);
        } else {
            LOG4CPLUS_WARN(logger(), "recv_movie_union_cmd_rsp recv rsp body len error:" << errno);
        }
        return -6;
    }
    body_length = length;
    LOG4CPLUS_DEBUG(logger(), "success recv rsp:" << kHeaderLength + length);
    return 0;
}

int MovieUnionClient::call(uint8_t command, const std::vector<Item>& items,
                           std::vector<uint8_t>& answer, uint8_t& result) const {
    const char* name = command_name(command);
    std::vector<uint8_t> frame;
    frame.reserve(kBufferSize);
    if (!build_request(command, items, frame)) {
        LOG4CPLUS_WARN(logger(), name << " request does not fit " << kBufferSize << " bytes");
        return -1;
    }

    // The name is resolved on every call; an empty result skips all connect attempts and ends in
    // -1.
    const std::string ip = resolve_host(m_host);
    LOG4CPLUS_DEBUG(logger(), "distserver.movie.union.server.ip:"
                                  << ip << ",distserver.movie.union.server.port" << m_port);
    HubSocket socket;
    bool connected = false;
    for (int attempt = 0; attempt < kConnectAttempts && !connected && !ip.empty(); ++attempt) {
        connected = socket.connect(ip, m_port, m_timeouts.connect_ms);
    }
    if (!connected) {
        LOG4CPLUS_WARN(logger(), name << " failed to connect movie union server " << m_host << ":"
                                      << m_port << ", errno=" << errno);
        return -1;
    }
    // Both socket timeouts take receive_ms.
    socket.set_timeouts(m_timeouts.receive_ms, m_timeouts.receive_ms);

    if (socket.send_all(frame.data(), frame.size()) != static_cast<int64_t>(frame.size())) {
        LOG4CPLUS_WARN(logger(), name << " send_data error");
        return -3;
    }

    // The answer buffer starts at kBufferSize bytes; on success the header is removed and the
    // buffer is cut to the body.
    answer.assign(kBufferSize, 0);
    size_t body_length = 0;
    const int ret = recv_response(socket, answer.data(), answer.size(), result, body_length);
    // result holds the server's code only for -4; all other failures pass their code back
    // unchanged.
    if (ret == -4)
        LOG4CPLUS_ERROR(logger(), name << "  error rsp code" << int(result));
    if (ret < 0)
        return ret;
    answer.erase(answer.begin(), answer.begin() + kHeaderLength);
    answer.resize(body_length);
    return 0;
}

int MovieUnionClient::notice_service_on(const std::string& server_key) const {
    std::vector<uint8_t> answer;
    uint8_t result = 0;
    return call(kNoticeServiceOn, {{kItemServerKey, server_key}}, answer, result);
}

int MovieUnionClient::notice_service_off(const std::string& server_key) const {
    std::vector<uint8_t> answer;
    uint8_t result = 0;
    return call(kNoticeServiceOff, {{kItemServerKey, server_key}}, answer, result);
}

// The cast keeps the bit pattern, so -1 is sent as FF FF FF FF.
int MovieUnionClient::drop_mid_of_movie(const std::string& server_key, int32_t mid) const {
    std::vector<uint8_t> answer;
    uint8_t result = 0;
    return call(
        kDropMidOfMovie,
        {{kItemServerKey, server_key}, number_item(kItemMovieId, static_cast<uint32_t>(mid))},
        answer, result);
}

int MovieUnionClient::get_mid_of_movie(const std::string& server_key, const std::string& vod_path,
                                       const std::string& film_url, const std::string& cid_hex,
                                       uint32_t file_size, uint32_t vod_length,
                                       int32_t& mid) const {
    // vod_path is trimmed, film_url loses its scheme, and the file size and VOD length are sent as
    // 4-byte numbers.
    const std::vector<Item> items = {
        {kItemServerKey, server_key},           {kItemVodPath, trim(vod_path)},
        {kItemFilmUrl, strip_scheme(film_url)}, {kItemCid, cid_hex},
        number_item(kItemFileSize, file_size),  number_item(kItemVodLength, vod_length),
    };
    std::vector<uint8_t> answer;
    uint8_t result = 0;
    const int ret = call(kGetMidOfMovie, items, answer, result);
    if (ret < 0)
        return ret;
    uint32_t found = 0;
    // When the answer has no movie id, mid keeps the caller's value and 0 is still returned.
    if (find_movie_id(answer.data(), answer.size(), found)) {
        mid = static_cast<int32_t>(found);
    } else {
        LOG4CPLUS_WARN(logger(), "get_mid_of_movie answer carries no movie id");
    }
    return ret;
}

}  // namespace tarn
