/*
 * Turns a catalogue file into a film description and delivers it to the tel and cnc STS servers.
 * make_movie_info reads the file's .vodmd5 side file into pieces and adds identifiers, name, host
 * and VOD URL. build_message encodes that body, puts the 12-byte header before it and seals the
 * result in place. send_movie_file_to_sts builds the message once and hands the same bytes to
 * send_to for each server; send_to opens its own connection, and exchange sends the message and
 * judges the encrypted answer by its first two body bytes. The call succeeds only when both
 * servers accept.
 */
#include "distserver/hub/MovieInfoSender.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <utility>

#include "common/ByteBuffer.h"
#include "common/ConfigReader.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/SocketIo.h"
#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/HubSocket.h"
#include "p2scommand/P2SCipher.h"
#include "p2scommand/P2SMessage.h"
#include "p2scommand/P2SProtocol.h"
#include "p2scommand/P2SSocketIO.h"

TARN_CLASS_LOGGER(MovieInfoSender)

namespace tarn {

namespace {

// Port used for both servers when distserver.sts.port is absent.
constexpr int32_t kStsDefaultPort = 80;
// Written as the first header word of every request; answers are not checked against it.
constexpr uint32_t kMessageVersion = 1;
// The answer carries the hub header; its version is not looked at, its body is always
// encrypted.
const P2SMessage::Rules kAnswerRules{std::numeric_limits<int32_t>::min(),
                                     std::numeric_limits<int32_t>::max(), true};

}  // namespace

StsSettings StsSettings::from_config(const ConfigReader& config, const HubSharedSettings& shared) {
    StsSettings s;
    // One key names both servers; their two written defaults are the same host here, so the
    // key is read once and both take what it gives.
    s.tel_sts = HubEndpoint::from_config(config, "distserver.tel.sts.server", "127.0.0.1",
                                         "distserver.sts.port", kStsDefaultPort);
    // A copy, so resolve() resolves the same name into each endpoint separately.
    s.cnc_sts = s.tel_sts;
    s.only_media_file = shared.only_media_file;
    s.vodurl_host = shared.vodurl_host;
    s.upload_port = shared.upload_port;
    s.system_file_path = shared.system_file_path;
    return s;
}

// 73 is the fixed part: 1 command byte, three 4-byte string lengths, 4 + 20 for each of CID and
// GCID, 8 for the size and 4 for the piece count. Each piece adds 4 + 16 + 4. Example: a 30-byte
// url, 10-byte name, 12-byte desc and 2 pieces give 73 + 52 + 48 = 173.
size_t movie_info_struct::encoded_length() const {
    return 73 + url.size() + name.size() + desc.size() + 24 * pieces.size();
}

std::vector<uint8_t> movie_info_struct::encode() const {
    // The buffer is exactly the computed length, so a write that would overrun it fails and the
    // whole body is dropped instead of being cut short.
    std::vector<uint8_t> body(encoded_length());
    ByteBuffer out(body.data(), static_cast<int32_t>(body.size()));
    // The && chain stops at the first failed write, and ok then keeps the piece loop below from
    // running.
    bool ok = out.write_u8(MovieInfoSender::kRequestId) && out.write_string(url) &&
              out.write_string(name) && out.write_string(desc) &&
              out.write_bytes_with_length(cid.data(), static_cast<int32_t>(cid.size())) &&
              out.write_u64(file_size) &&
              out.write_bytes_with_length(gcid.data(), static_cast<int32_t>(gcid.size())) &&
              out.write_u32(static_cast<uint32_t>(pieces.size()));
    for (size_t i = 0; ok && i < pieces.size(); ++i) {
        ok = out.write_bytes_with_length(pieces[i].md5, 16) && out.write_u32(pieces[i].length);
    }
    // An empty vector is the failure signal that build_message checks.
    if (!ok)
        return {};
    return body;
}

std::vector<uint8_t> movie_info_struct::build_message() const {
    const std::vector<uint8_t> body = encode();
    if (body.empty())
        return {};
    // length is the header plus the unpadded body; capacity adds the cipher's padding so that seal
    // can encrypt in place within message.
    const uint32_t length = kP2SHeaderLength + static_cast<uint32_t>(body.size());
    const uint32_t capacity =
        kP2SHeaderLength + P2SCipher::padded_length(static_cast<uint32_t>(body.size()));
    LOG4CPLUS_DEBUG(logger(), "movie_info_struct.encode len:"
                                  << body.size() << " cmd need buffer size:" << capacity);
    std::vector<uint8_t> message(capacity);
    ByteBuffer header(message.data(), static_cast<int32_t>(kP2SHeaderLength));
    // The header words are the version, sequence 0, then the unpadded body length.
    header.write_u32(kMessageVersion);
    header.write_u32(0);
    header.write_u32(static_cast<uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), message.begin() + kP2SHeaderLength);
    // seal reports in total how many bytes of message are to be sent, and the vector is cut to
    // that size.
    uint32_t total = 0;
    if (P2SMessage::seal(message.data(), length, capacity, true, total) !=
        P2SMessage::SealStatus::ok) {
        LOG4CPLUS_WARN(logger(), " encrypt command error");
        return {};
    }
    message.resize(total);
    return message;
}

// Each line has four space-separated fields: a tag, a start offset, a length and a 32-digit hex
// MD5. Reading ends at the first line that does not split into four fields, or at a line tagged
// FINISHED, whose digest must still be valid but is not stored. Each start must equal the sum of
// the lengths before it, so pieces run from offset 0 with no gaps or overlaps. For example, lines
// starting at 0 with length 100 and at 100 with length 50 pass for a 150-byte file. On false,
// pieces may hold the lines read so far.
bool movie_info_struct::read_vodmd5(const std::string& path, uint64_t file_size,
                                    std::vector<Piece>& pieces) {
    pieces.clear();
    if (!file_exists(path)) {
        LOG4CPLUS_WARN(logger(),
                       "send_a_file_to_sts, vodmd5 file not exist so con not report "
                       "movie_info to sts, file:"
                           << path);
        return false;
    }
    std::string text;
    // A result of zero (an empty file) is treated like a failed read.
    if (read_regular_file(path, RegularFileLimit::kVodMd5, text) <= 0) {
        LOG4CPLUS_WARN(logger(),
                       "send_a_file_to_sts, open vodmd5 file failure, so con not report "
                       "movie_info to sts, file:"
                           << path);
        return false;
    }
    std::istringstream in(text);
    uint64_t sum = 0;
    int line_number = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++line_number;
        const std::vector<std::string> fields = split(line, " ");
        if (fields.size() != 4)
            break;
        uint8_t md5[16];
        const std::string digest = trim(fields[3]);
        if (fields[0] == "FINISHED") {
            LOG4CPLUS_DEBUG(logger(),
                            "end of md5 data file, so break,cur block_index is " << pieces.size());
            if (digest.size() != 32 || !hex_decode(digest, md5, sizeof md5)) {
                LOG4CPLUS_WARN(logger(),
                               path << "has error md5 check data ,so can not report movie_info "
                                       "to sts");
                return false;
            }
            break;
        }
        // strtoull with no end check turns a non-numeric field into 0, which the start check that
        // follows then usually rejects.
        const uint64_t start = std::strtoull(fields[1].c_str(), nullptr, 10);
        const uint64_t length = std::strtoull(fields[2].c_str(), nullptr, 10);
        if (start != sum) {
            LOG4CPLUS_WARN(logger(), path << "has wrong " << line_number
                                          << " line data,so con not report movie_info to sts");
            return false;
        }
        if (digest.size() != 32 || !hex_decode(digest, md5, sizeof md5)) {
            LOG4CPLUS_WARN(logger(),
                           path << "has  " << line_number
                                << " line  error md5 data ,so con not report movie_info to sts");
            return false;
        }
        Piece piece;
        piece.length = static_cast<uint32_t>(length);
        std::copy(md5, md5 + 16, piece.md5);
        pieces.push_back(piece);
        sum += length;
    }
    LOG4CPLUS_DEBUG(logger(),
                    "success read md5file" << path << "has " << pieces.size() << " line data");
    // This also catches a list that stops early, whether at FINISHED or at a malformed line.
    if (sum != file_size) {
        LOG4CPLUS_WARN(logger(), path << "has  wrong data, filesize is:" << file_size
                                      << ", but the sum of all block is :" << sum
                                      << " ,so con not report movie_info to sts");
        return false;
    }
    return true;
}

MovieInfoSender::MovieInfoSender(StsSettings settings, HubContext context, Timeouts timeouts)
    : m_settings(std::move(settings)), m_context(std::move(context)), m_timeouts(timeouts) {}

void MovieInfoSender::resolve() {
    m_settings.tel_sts.resolve();
    m_settings.cnc_sts.resolve();
}

bool MovieInfoSender::make_movie_info(const HubFileEntry& file, movie_info_struct& info) const {
    const std::string vodmd5 =
        FileUtil::side_file_path(m_settings.system_file_path, file.path, ".vodmd5");
    // The pieces are read first, and on failure the function returns before any other field of
    // info is set.
    if (!movie_info_struct::read_vodmd5(vodmd5, file.file_size, info.pieces))
        return false;
    // An empty vodurl_host falls back to the first external address; the host is also sent as the
    // description.
    const std::string host = m_settings.vodurl_host.empty()
                                 ? ip_to_string(m_context.first_external_ip())
                                 : m_settings.vodurl_host;
    info.cid = file.cid;
    info.gcid = file.gcid;
    info.file_size = file.file_size;
    info.name = base_name(file.path);
    info.desc = host;
    info.url = "http://" + host + ":" + std::to_string(m_settings.upload_port) + file.vod_path;
    return true;
}

bool MovieInfoSender::send_movie_file_to_sts(const HubFileEntry& file) {
    movie_info_struct info;
    if (!make_movie_info(file, info))
        return false;
    const std::vector<uint8_t> message = info.build_message();
    if (message.empty()) {
        LOG4CPLUS_WARN(logger(), " fail to encode or encry!");
        return false;
    }
    // These are two separate statements, so cnc is tried even when tel fails; the result needs
    // both servers to accept.
    const bool tel = send_to(m_settings.tel_sts, "tel", message);
    const bool cnc = send_to(m_settings.cnc_sts, "cnc", message);
    if (tel && cnc) {
        LOG4CPLUS_INFO(logger(), "send cnc and tel sts succ !");
        LOG4CPLUS_INFO(logger(), "succ to send movie_info to sts:" << file.path);
        return true;
    }
    LOG4CPLUS_WARN(logger(), "send one of cnc and tel sts fail !");
    LOG4CPLUS_WARN(logger(), "fail to send movie_info to sts:" << file.path);
    return false;
}

bool MovieInfoSender::send_to(const HubEndpoint& sts, const char* which,
                              const std::vector<uint8_t>& message) {
    // Each server gets a fresh socket, used for this one message.
    HubSocket socket;
    bool connected = false;
    // Up to kConnectAttempts connect attempts run back to back, with no delay between them, each
    // bounded by connect_ms.
    for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
        connected = socket.connect(sts.address, sts.port, m_timeouts.connect_ms);
        if (!connected) {
            LOG4CPLUS_WARN(logger(), "connect('" << sts.address << "') return -1, errno=" << errno);
        }
    }
    if (!connected) {
        LOG4CPLUS_WARN(logger(), " send " << which << " sts failure because connect failure!");
        return false;
    }
    if (!exchange(socket, message)) {
        LOG4CPLUS_WARN(logger(), "send " << which << " sts failure !");
        return false;
    }
    LOG4CPLUS_INFO(logger(), "send " << which << " sts success !");
    return true;
}

bool MovieInfoSender::exchange(HubSocket& socket, const std::vector<uint8_t>& message) const {
    // Sending and receiving each get their own exchange_ms deadline, so one exchange can take up
    // to twice that. A short send counts as a failure.
    const size_t sent = P2SSocketIO::send_all(socket.fd(), message.data(), message.size(),
                                              P2SSocketIO::deadline_after(m_timeouts.exchange_ms));
    if (sent < message.size()) {
        LOG4CPLUS_WARN(logger(), "failed to send " << message.size() << " bytes of movie cmd ");
        return false;
    }
    const P2SMessage::Received r = P2SMessage::receive(
        socket.fd(), kAnswerRules, P2SSocketIO::deadline_after(m_timeouts.exchange_ms));
    // Every receive status other than ok is logged and fails the exchange.
    switch (r.status) {
        case P2SMessage::Status::ok:
            break;
        case P2SMessage::Status::header_failed:
            LOG4CPLUS_WARN(logger(), "failed to receive movie rsp command header, ret="
                                         << r.ret << ", errno=" << r.error);
            return false;
        case P2SMessage::Status::bad_version:
        case P2SMessage::Status::bad_length:
        case P2SMessage::Status::length_not_blocks:
            LOG4CPLUS_WARN(logger(),
                           "invalid movie rsp command body length: " << r.header.body_length);
            return false;
        case P2SMessage::Status::body_failed:
            LOG4CPLUS_WARN(logger(), "failed to receive movie rsp command body, ret="
                                         << r.ret << ", errno=" << r.error);
            return false;
        case P2SMessage::Status::decrypt_failed:
            LOG4CPLUS_WARN(logger(), "decrypt command error.");
            return false;
    }
    // The decrypted body must start with kResponseId; -1 in the log marks an empty body.
    if (r.body.empty() || r.body[0] != kResponseId) {
        LOG4CPLUS_WARN(logger(), " receive movie rsp is not rsp cmd cmd num is :"
                                     << (r.body.empty() ? -1 : static_cast<int>(r.body[0])));
        return false;
    }
    if (r.body.size() < 2) {
        LOG4CPLUS_WARN(logger(), " receive movie rsp without a result byte.");
        return false;
    }
    // The second byte is the result: 0 (added) and 1 (already known) both count as success, and
    // any other value fails.
    switch (r.body[1]) {
        case 0:
            LOG4CPLUS_INFO(logger(), " success send add movie, the result is 0 !");
            return true;
        case 1:
            LOG4CPLUS_INFO(logger(), " success send add movie, the result is 1, the movie esist !");
            return true;
        default:
            LOG4CPLUS_WARN(logger(), " success send add movie, the result is unknown :"
                                         << static_cast<int>(r.body[1]));
            return false;
    }
}

}  // namespace tarn
