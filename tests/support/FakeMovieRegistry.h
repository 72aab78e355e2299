#pragma once
// A movie registry on 127.0.0.1. It reads one signed TLV request per connection (big-endian:
// u16 body length, u8 1, u8 command, u8 result, then items of u16 type, u16 length, value),
// checks the MD5 signature, records the request and answers with the configured result byte
// and items. A request with a wrong signature is answered with result 2 and no items.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/LoopbackTcpServer.h"

namespace tarn::test {

class FakeMovieRegistry : public LoopbackTcpServer {
public:
    static constexpr uint8_t kBadSignatureResult = 2;

    struct Item {
        uint16_t type = 0;
        std::string value;
    };

    struct Request {
        std::vector<uint8_t> bytes;  // the whole frame
        uint8_t version = 0;
        uint8_t command = 0;
        uint8_t result = 0;
        std::vector<Item> items;   // in order, the end item included
        bool well_formed = false;  // items fill the body exactly and end with the end item
        bool signature_ok = false;

        // Value of the first item of that type; "" when there is none.
        std::string text(uint16_t type) const;
        // Value of the first item of that type as a big-endian u32; 0 when there is none.
        uint32_t number(uint16_t type) const;
        bool has(uint16_t type) const;
    };

    enum class Mode {
        answer,  // answer every request
        silent,  // read the request, then keep the connection open without answering
        close,   // read the request, then close without answering
        raw,     // read the request, send the raw answer bytes and close
    };

    FakeMovieRegistry();
    ~FakeMovieRegistry() override;

    // Result byte and items of the answers (the end item is added).
    void set_answer(uint8_t result, std::vector<Item> items);
    void set_mode(Mode mode);
    // Bytes sent as they are in Mode::raw.
    void set_raw_answer(std::vector<uint8_t> bytes);

    std::vector<Request> requests() const;
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    static Item number_item(uint16_t type, uint32_t value);
    // MD5 hex (uppercase) over the header text, the given body bytes and the footer text.
    static std::string sign(const uint8_t* body, size_t length);

protected:
    void serve(int fd) override;

private:
    static Request parse(std::vector<uint8_t> frame);

    mutable std::mutex m_lock;  // guards the fields below
    mutable std::condition_variable m_changed;
    Mode m_mode = Mode::answer;
    uint8_t m_result = 0;
    std::vector<Item> m_items;
    std::vector<uint8_t> m_raw_answer;
    std::vector<Request> m_requests;
};

}  // namespace tarn::test
