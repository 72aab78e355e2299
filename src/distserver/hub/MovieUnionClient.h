#pragma once
// Client of the movie registry (the movie union server): tells it this server is on or off,
// obtains and withdraws the movie ids of films. Every call opens its own connection, sends one
// signed request, reads one answer and closes, so calls from several threads never meet.
//
// Frames are big-endian: u16 body length, u8 1, u8 command, u8 result (0 in requests and in
// successful answers), then TLV items (u16 type, u16 value length, value).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

class ConfigReader;
class HubSocket;

class MovieUnionClient {
public:
    static constexpr uint16_t kDefaultPort = 10077;
    static constexpr size_t kBufferSize = 40960;
    static constexpr size_t kHeaderLength = 5;
    static constexpr size_t kItemHeaderLength = 4;
    static constexpr int kConnectAttempts = 3;

    enum Command : uint8_t {
        kGetMidOfMovie = 3,
        kDropMidOfMovie = 4,
        kNoticeServiceOn = 5,
        kNoticeServiceOff = 6,
    };
    enum ItemType : uint16_t {
        kItemEnd = 0,
        kItemServerKey = 1,
        kItemMovieId = 8,
        kItemVodPath = 9,
        kItemFilmUrl = 10,
        kItemCid = 11,
        kItemFileSize = 12,
        kItemVodLength = 13,
        kItemSignature = 14,
    };

    struct Item {
        uint16_t type = 0;
        std::string value;  // raw bytes
    };

    // Bounds on the waits for the registry, in milliseconds. The three connect attempts
    // together stay within the 12 seconds an answer may take.
    struct Timeouts {
        int connect_ms = 4000;
        int receive_ms = 12000;
    };

    // Reads distserver.movie.union.server.ip and .port; the host is resolved at every call.
    explicit MovieUnionClient(const ConfigReader& config);
    MovieUnionClient(const ConfigReader& config, Timeouts timeouts);

    // 0 on success, negative on failure: -1 no request or connection, -3 send failure, -2 no
    // answer header, -4 an answer with a non-zero result, -5 an answer body too long, -6 an
    // answer body cut short.
    int notice_service_on(const std::string& server_key) const;
    int notice_service_off(const std::string& server_key) const;
    // On success `mid` takes the movie id of the answer's type-8 item; without one it is left
    // as it was.
    int get_mid_of_movie(const std::string& server_key, const std::string& vod_path,
                         const std::string& film_url, const std::string& cid_hex,
                         uint32_t file_size, uint32_t vod_length, int32_t& mid) const;
    int drop_mid_of_movie(const std::string& server_key, int32_t mid) const;

    // A number item: four big-endian bytes.
    static Item number_item(uint16_t type, uint32_t value);
    // The request frame for `items`, followed by the signature and end items. False when it
    // would not fit the request buffer.
    static bool build_request(uint8_t command, const std::vector<Item>& items,
                              std::vector<uint8_t>& frame);
    // 32 uppercase hex digits: MD5 over the header text, the body bytes before the signature
    // item and the footer text.
    static std::string signature(const uint8_t* body, size_t length);
    // The movie id of the first type-8 item, searching up to an end item; false when there is
    // none or the items run past the body.
    static bool find_movie_id(const uint8_t* body, size_t length, uint32_t& mid);
    // The film URL without its scheme: what follows the first ':', or all of it.
    static std::string strip_scheme(const std::string& url);

    const std::string& host() const { return m_host; }
    uint16_t port() const { return m_port; }

private:
    // One request and its answer; `answer` receives the answer's body on success and
    // `result` the answer's result byte once a header arrived.
    int call(uint8_t command, const std::vector<Item>& items, std::vector<uint8_t>& answer,
             uint8_t& result) const;
    // Reads one answer into `buffer`; 0 and the body length on success.
    int recv_response(HubSocket& socket, uint8_t* buffer, size_t room, uint8_t& result,
                      size_t& body_length) const;

    const Timeouts m_timeouts;
    // Immutable after construction.
    std::string m_host;
    uint16_t m_port = kDefaultPort;
};

}  // namespace tarn
