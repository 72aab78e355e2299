/*
 * Builds and checks the .vodmd5 text of a film. VodMd5Builder cuts the SplitInfo regions into
 * pieces: the header, 2 MiB chunks of the body, then the index. It hashes bytes fed in file order
 * through consume() or queue(), or takes per-piece digests filled elsewhere before all_hashed().
 * write() emits one line per piece and a FINISHED line carrying the MD5 of all piece digests laid
 * end to end. generate_split_info chains parsing, the builder and one sequential read, and
 * verify_vod_file reads an existing text back and checks its structure and FINISHED digest without
 * reading the film.
 */
#include "split_info/VodMd5File.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/SequentialReader.h"
#include "common/Text.h"
#include "hashing/Hash.h"
#include "hashing/Md5Lanes.h"

TARN_CLASS_LOGGER(VodMd5File)

namespace tarn {
namespace {

std::string piece_line(const char* tag, uint64_t start, uint64_t length,
                       const uint8_t digest[kMd5Size]) {
    // Six tag characters, two numbers of at most 20 digits, 32 hex digits, spaces and a newline
    // fit easily in 128 bytes.
    char line[128];
    snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %s\n", tag, start, length,
             hex_encode(digest, kMd5Size).c_str());
    return line;
}

bool parse_u64(const std::string& text, uint64_t& value) {
    // Requiring a leading digit rejects the signs and leading spaces that strtoull would otherwise
    // accept.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    // strtoull reports overflow only through ERANGE, so errno is cleared first; any trailing
    // character also rejects the text.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

}  // namespace

// On an empty region m_pieces stays empty, so complete() stays false and write() refuses.
VodMd5Builder::VodMd5Builder(const SplitInfo& info, std::function<void()> on_piece)
    : m_on_piece(std::move(on_piece)) {
    // Each region must hold at least one byte; a film without, say, an index region cannot be
    // played while it downloads.
    if (info.header_end == 0) {
        m_empty_region = "HEADER";
        return;
    }
    if (info.data_end <= info.header_end) {
        m_empty_region = "BSINFO";
        return;
    }
    if (info.file_size <= info.data_end) {
        m_empty_region = "INDEXB";
        return;
    }
    m_pieces.push_back({"HEADER", 0, info.header_end});
    // For a body [1000, 5000000) this yields chunks at 1000, 2098152 and 4195304, the last one
    // 804,696 bytes long.
    for (uint64_t pos = info.header_end; pos < info.data_end; pos += kVodChunkSize)
        m_pieces.push_back({"BSINFO", pos, std::min(kVodChunkSize, info.data_end - pos)});
    m_pieces.push_back({"INDEXB", info.data_end, info.file_size - info.data_end});
    // Every piece is at least one byte long, so m_left starts above zero and each piece ends
    // exactly when its last byte is fed.
    m_left = m_pieces[0].length;
    // Zero-filled slots that the digests of the pieces, in file order, overwrite.
    m_digests.assign(m_pieces.size() * kMd5Size, 0);
}

const char* VodMd5Builder::current_tag() const {
    if (m_pieces.empty())
        return m_empty_region;
    // Once all pieces are done m_current equals their count, so it is clamped to the last tag.
    return m_pieces[std::min(m_current, m_pieces.size() - 1)].tag;
}

void VodMd5Builder::piece_done() {
    if (m_on_piece)
        m_on_piece();
    if (++m_current < m_pieces.size())
        m_left = m_pieces[m_current].length;
}

bool VodMd5Builder::consume(const uint8_t* data, size_t len) {
    // Bytes beyond the last piece are ignored, and the result is true whatever arrives.
    while (len > 0 && m_current < m_pieces.size()) {
        // A buffer may end inside a piece or span several; take never goes past the current
        // piece's end.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(m_left, len));
        m_md5.update(data, take);
        data += take;
        len -= take;
        m_left -= take;
        if (m_left == 0) {
            // The digest goes to this piece's slot, and the hash is reset so the next piece starts
            // fresh.
            m_md5.final(m_digests.data() + m_current * kMd5Size);
            m_md5.reset();
            piece_done();
        }
    }
    return true;
}

// Same walk as consume(), but the hashing runs in `lane` of `lanes`, and finish() names the slot
// where this piece's digest goes.
void VodMd5Builder::queue(const uint8_t* data, size_t len, Md5Lanes& lanes, int lane) {
    while (len > 0 && m_current < m_pieces.size()) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(m_left, len));
        lanes.update(lane, data, take);
        data += take;
        len -= take;
        m_left -= take;
        if (m_left == 0) {
            lanes.finish(lane, m_digests.data() + m_current * kMd5Size);
            piece_done();
        }
    }
}

bool VodMd5Builder::fail(const std::string& vodmd5_path, const std::string& message) {
    // Removes whatever file is at the path, so a failed write leaves no stale .vodmd5 behind.
    unlink(vodmd5_path.c_str());
    LOG4CPLUS_DEBUG(logger(), message << vodmd5_path);
    return false;
}

bool VodMd5Builder::write(const std::string& vodmd5_path) const {
    if (!complete())
        return fail(vodmd5_path, std::string("write ") + current_tag() + " error : ");
    AtomicFileWriter out;
    if (!out.open(vodmd5_path)) {
        int err = errno;
        fprintf(stderr, "can't open %s\n", vodmd5_path.c_str());
        LOG4CPLUS_DEBUG(logger(), "can't open : " << vodmd5_path << ", and errno is:" << err);
        return fail(vodmd5_path, "write md5data error : ");
    }
    // All piece lines are assembled first and written in one call, followed by the FINISHED line,
    // then commit.
    std::string lines;
    for (size_t i = 0; i < m_pieces.size(); ++i) {
        lines += piece_line(m_pieces[i].tag, m_pieces[i].start, m_pieces[i].length,
                            m_digests.data() + i * kMd5Size);
    }
    uint8_t finished[kMd5Size];
    // The FINISHED digest covers the raw 16-byte digests in file order, which is what
    // verify_vod_file recomputes.
    tarn::md5(m_digests.data(), m_digests.size(), finished);
    if (!out.write(lines) || !out.write("FINISHED 0 0 " + hex_encode(finished, kMd5Size) + "\n") ||
        !out.commit()) {
        out.abandon();
        return fail(vodmd5_path, "write md5data error : ");
    }
    LOG4CPLUS_DEBUG(logger(), "write md5data file success : " << vodmd5_path);
    return true;
}

bool generate_split_info(const std::string& media_path, SplitInfo& info,
                         const std::string& vodmd5_path, const std::function<void()>& on_piece) {
    info = SplitInfo{};
    SequentialReader reader;
    if (!reader.open(media_path)) {
        int err = errno;
        fprintf(stderr, "can't open %s\n", media_path.c_str());
        LOG4CPLUS_DEBUG(logger(), "can't open " << media_path << ", and errno is:" << err);
        return false;
    }
    if (!parse_split_info(reader.fd(), reader.size(), media_path, info))
        return false;
    VodMd5Builder builder(info, on_piece);
    // Refused before any of the film is read, removing the old .vodmd5 file and naming the empty
    // region.
    if (*builder.empty_region() != '\0')
        return VodMd5Builder::fail(vodmd5_path,
                                   std::string("write ") + builder.empty_region() + " error : ");
    // A read error, or the film shrank since it was parsed, leaves the builder incomplete.
    read_once(reader, info.file_size, {&builder});
    return builder.write(vodmd5_path);
}

bool verify_vod_file(const std::string& media_path, const std::string& vodmd5_path) {
    std::string text;
    const int read = read_regular_file(vodmd5_path, RegularFileLimit::kVodMd5, text);
    // Any result of zero or below fails, but only zero is logged.
    if (read <= 0) {
        if (read == 0)
            LOG4CPLUS_DEBUG(logger(), "open vodmd5 file failure, so verify vod file failed, file: "
                                          << vodmd5_path << ",errrno is:" << errno);
        return false;
    }

    std::string digests;
    uint8_t finished[kMd5Size];
    bool have_finished = false;
    uint64_t sum = 0;
    int line_no = 0;
    // Lines as a 1024-byte line buffer takes them: at most 1023 bytes each, the newline kept,
    // ended by a NUL byte.
    constexpr size_t kLinePiece = 1023;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        // A line ends at its newline, at the end of the text or after 1023 bytes, whichever comes
        // first; the rest of a longer line becomes the next line.
        const size_t end =
            std::min(nl == std::string::npos ? text.size() : nl + 1, at + kLinePiece);
        std::string line = text.substr(at, end - at);
        at = end;
        // Cuts the line at its first NUL byte, as a C string would.
        line.resize(strlen(line.c_str()));
        ++line_no;
        std::vector<std::string> fields = tokenize(line, " ");
        if (fields.size() != 4) {
            LOG4CPLUS_DEBUG(logger(), vodmd5_path << "has wrong " << line_no
                                                  << " line data,so verify vod file failed");
            return false;
        }
        const std::string hex = trim(fields[3]);
        // Only the fourth field of the FINISHED line is checked, and any lines after it are
        // ignored.
        if (fields[0] == "FINISHED") {
            LOG4CPLUS_DEBUG(logger(),
                            "end of md5 data file, so break,cur block_index is " << line_no - 1);
            if (hex.size() != 2 * kMd5Size || !hex_decode(hex, finished, kMd5Size)) {
                LOG4CPLUS_DEBUG(
                    logger(), vodmd5_path << "has error md5 check data ,so verify vod file failed");
                return false;
            }
            have_finished = true;
            break;
        }
        uint64_t start = 0;
        uint64_t length = 0;
        if (!parse_u64(fields[1], start) || !parse_u64(fields[2], length)) {
            LOG4CPLUS_DEBUG(logger(), vodmd5_path << "has wrong " << line_no
                                                  << " line data,so verify vod file failed");
            return false;
        }
        uint8_t digest[kMd5Size];
        if (hex.size() != 2 * kMd5Size || !hex_decode(hex, digest, kMd5Size)) {
            LOG4CPLUS_DEBUG(logger(), vodmd5_path
                                          << "has  " << line_no
                                          << " line  error md5 data ,so verify vod file failed");
            return false;
        }
        // Pieces must be contiguous and in order, starting at 0: in a five-piece 5,242,880-byte
        // film each start equals the previous start plus length.
        if (start != sum) {
            LOG4CPLUS_DEBUG(
                logger(), vodmd5_path << "has  " << line_no << " line  pos data, except pos:" << sum
                                      << ",obtail pos:" << start << " ,so verify vod file failed");
            return false;
        }
        // A sum that would wrap rejects the file rather than letting it match a small size.
        if (__builtin_add_overflow(sum, length, &sum)) {
            LOG4CPLUS_DEBUG(logger(), vodmd5_path << "has wrong " << line_no
                                                  << " line data,so verify vod file failed");
            return false;
        }
        digests.append(reinterpret_cast<const char*>(digest), kMd5Size);
    }
    LOG4CPLUS_DEBUG(logger(),
                    "success read md5file" << vodmd5_path << "has " << line_no << " line data");

    const uint64_t media_size = file_size(media_path);
    // The size check comes before the FINISHED check, so a file without FINISHED whose lengths are
    // wrong is reported as a size mismatch.
    if (sum != media_size) {
        LOG4CPLUS_DEBUG(logger(), vodmd5_path << "has  wrong data, orgin filesize is:" << media_size
                                              << ", but the sum of all block is :" << sum
                                              << " ,so verify vod file failed");
        return false;
    }
    if (!have_finished) {
        LOG4CPLUS_DEBUG(logger(),
                        vodmd5_path << "has error md5 check data ,so verify vod file failed");
        return false;
    }
    uint8_t computed[kMd5Size];
    // Recomputed over the collected digests exactly as write() does.
    tarn::md5(digests.data(), digests.size(), computed);
    if (memcmp(computed, finished, kMd5Size) != 0) {
        LOG4CPLUS_DEBUG(
            logger(),
            vodmd5_path << "has  wrong check data, file data is:" << hex_encode(computed, kMd5Size)
                        << ", but the calced data is :" << hex_encode(finished, kMd5Size));
        return false;
    }
    LOG4CPLUS_DEBUG(logger(), "success verify md5 file  " << media_path);
    return true;
}

}  // namespace tarn
