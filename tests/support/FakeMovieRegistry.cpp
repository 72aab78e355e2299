/*
 * Plays a movie registry over the loopback TCP base class. serve reads one length-prefixed frame,
 * parse splits it into type-length-value items and checks its MD5 signature, and the answer is
 * built from the mode, result and items the test set. Each request is recorded under m_lock, which
 * also guards that configuration, so a test can change answers while clients connect and can wait
 * for requests to arrive.
 */
#include "support/FakeMovieRegistry.h"

#include "common/Text.h"
#include "hashing/Hash.h"

namespace tarn::test {

namespace {

constexpr size_t kHeaderLength = 5;
constexpr uint16_t kSignatureType = 14;
constexpr uint16_t kEndType = 0;

// Big-endian: the bytes 01 02 give 258.
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::string FakeMovieRegistry::Request::text(uint16_t type) const {
    for (const Item& item : items) {
        if (item.type == type)
            return item.value;
    }
    return std::string();
}

// Only a value of exactly four bytes counts: 00 00 01 02 gives 258, while a three-byte value gives
// 0, as a missing item does.
uint32_t FakeMovieRegistry::Request::number(uint16_t type) const {
    const std::string v = text(type);
    if (v.size() != 4)
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool FakeMovieRegistry::Request::has(uint16_t type) const {
    for (const Item& item : items) {
        if (item.type == type)
            return true;
    }
    return false;
}

FakeMovieRegistry::FakeMovieRegistry() {
    // The constructor and destructor call the base class's start and stop, so the registry serves
    // from construction until destruction.
    start();
}

FakeMovieRegistry::~FakeMovieRegistry() {
    stop();
}

// The value 258 becomes the four bytes 00 00 01 02.
FakeMovieRegistry::Item FakeMovieRegistry::number_item(uint16_t type, uint32_t value) {
    return {type, std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                              static_cast<char>(value >> 8), static_cast<char>(value)}};
}

std::string FakeMovieRegistry::sign(const uint8_t* body, size_t length) {
    static const std::string header = "QWELMO_JOINT_HEADER";
    static const std::string footer = "QWELMO_JOINT_FOOTER";
    Md5 md5;
    md5.update(header.data(), header.size());
    md5.update(body, length);
    md5.update(footer.data(), footer.size());
    uint8_t digest[kMd5Size];
    md5.final(digest);
    return hex_encode(digest, sizeof digest);
}

// The caller must pass at least the five header bytes; serve always does.
FakeMovieRegistry::Request FakeMovieRegistry::parse(std::vector<uint8_t> frame) {
    Request request;
    request.version = frame[2];
    request.command = frame[3];
    request.result = frame[4];
    const uint8_t* body = frame.data() + kHeaderLength;
    const size_t length = frame.size() - kHeaderLength;
    size_t pos = 0;
    size_t signed_length = 0;
    bool ended = false;
    // Each item needs four bytes of type and length; a length running past the body stops the walk
    // and leaves the request malformed.
    while (!ended && pos + 4 <= length) {
        const uint16_t type = be16(body + pos);
        const uint16_t value_length = be16(body + pos + 2);
        if (value_length > length - pos - 4)
            break;
        // The signature covers the body bytes before the first signature item: with an 8-byte item
        // first and the signature next, signed_length is 8.
        if (type == kSignatureType && !request.has(kSignatureType))
            signed_length = pos;
        request.items.push_back(
            {type, std::string(reinterpret_cast<const char*>(body + pos + 4), value_length)});
        pos += 4 + value_length;
        ended = type == kEndType;
    }
    // Items after the end item, or a truncated item, leave pos short of length, so well_formed is
    // false. A request without a signature item never has a matching signature.
    request.well_formed = ended && pos == length;
    request.signature_ok =
        request.has(kSignatureType) && request.text(kSignatureType) == sign(body, signed_length);
    request.bytes = std::move(frame);
    return request;
}

void FakeMovieRegistry::serve(int fd) {
    std::vector<uint8_t> frame(kHeaderLength);
    if (read_exact(fd, frame.data(), kHeaderLength) != 1)
        return;
    // The first two header bytes give the body length, so 00 0C makes a 17-byte frame. A failed
    // read of either part returns without recording anything.
    frame.resize(kHeaderLength + be16(frame.data()));
    if (read_exact(fd, frame.data() + kHeaderLength, frame.size() - kHeaderLength) != 1)
        return;
    Request request = parse(std::move(frame));

    Mode mode;
    std::vector<uint8_t> answer;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The mode is read once under the lock, so a set_mode arriving meanwhile cannot split one
        // answer across two modes.
        mode = m_mode;
        if (mode == Mode::raw) {
            // Raw bytes go out whatever the signature was.
            answer = m_raw_answer;
        } else {
            // A bad signature drops the configured items and the configured result byte.
            const bool refused = !request.signature_ok;
            std::vector<uint8_t> body;
            for (const Item& item : refused ? std::vector<Item>() : m_items) {
                put16(body, item.type);
                put16(body, static_cast<uint16_t>(item.value.size()));
                body.insert(body.end(), item.value.begin(), item.value.end());
            }
            // The end item, type 0 with a four-byte zero value, always closes the body, even an
            // empty one.
            const Item end = number_item(kEndType, 0);
            put16(body, end.type);
            put16(body, 4);
            body.insert(body.end(), end.value.begin(), end.value.end());
            // The answer header holds the body length, version 1, the request's own command
            // echoed, then the result.
            put16(answer, static_cast<uint16_t>(body.size()));
            answer.push_back(1);
            answer.push_back(request.command);
            answer.push_back(refused ? kBadSignatureResult : m_result);
            answer.insert(answer.end(), body.begin(), body.end());
        }
        // The request is recorded in every mode before any answer goes out, so wait_for can return
        // while the client still waits for its reply.
        m_requests.push_back(std::move(request));
        m_changed.notify_all();
    }

    // Writing and holding happen outside the lock, so a silent connection blocks neither other
    // connections nor the test's setters.
    switch (mode) {
        case Mode::answer:
        case Mode::raw:
            write_all(fd, answer.data(), answer.size());
            break;
        case Mode::silent:
            hold(fd);
            break;
        case Mode::close:
            break;
    }
}

void FakeMovieRegistry::set_answer(uint8_t result, std::vector<Item> items) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_result = result;
    m_items = std::move(items);
}

void FakeMovieRegistry::set_mode(Mode mode) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_mode = mode;
}

void FakeMovieRegistry::set_raw_answer(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_raw_answer = std::move(bytes);
}

std::vector<FakeMovieRegistry::Request> FakeMovieRegistry::requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

bool FakeMovieRegistry::wait_for(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, timeout, [&] { return m_requests.size() >= n; });
}

}  // namespace tarn::test
