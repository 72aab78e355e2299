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
#include <vector>

#include "common/AtomicFile.h"
#include "common/Hash.h"
#include "common/Logging.h"
#include "common/SequentialReader.h"
#include "common/Utility.h"
#include "common/scanstat.h"

TARN_CLASS_LOGGER(VodMd5File)

namespace tarn {
namespace {

struct Piece {
    const char* tag;
    uint64_t start;
    uint64_t length;
};

std::string piece_line(const Piece& piece, const uint8_t digest[kMd5Size]) {
    char line[128];
    snprintf(line, sizeof line, "%s %" PRIu64 " %" PRIu64 " %s\n", piece.tag, piece.start,
             piece.length, hex_encode(digest, kMd5Size).c_str());
    return line;
}

bool parse_u64(const std::string& text, uint64_t& value) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

}  // namespace

bool generate_split_info(const std::string& media_path, SplitInfo& info,
                         const std::string& vodmd5_path) {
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

    AtomicFileWriter out;
    if (!out.open(vodmd5_path)) {
        int err = errno;
        fprintf(stderr, "can't open %s\n", vodmd5_path.c_str());
        LOG4CPLUS_DEBUG(logger(), "can't open : " << vodmd5_path << ", and errno is:" << err);
        return false;
    }

    // The old file described another state of the film; once regeneration has begun it must
    // not survive a failure and be taken for valid on the next run.
    auto fail = [&](const std::string& message) {
        out.abandon();
        unlink(vodmd5_path.c_str());
        LOG4CPLUS_DEBUG(logger(), message << vodmd5_path);
        return false;
    };

    // Each region must hold at least one byte; a film without, say, an index region cannot be
    // played while it downloads.
    if (info.header_end == 0)
        return fail("write HEADER error : ");
    if (info.data_end <= info.header_end)
        return fail("write BSINFO error : ");
    if (info.file_size <= info.data_end)
        return fail("write INDEXB error : ");

    std::vector<Piece> pieces;
    pieces.push_back({"HEADER", 0, info.header_end});
    for (uint64_t pos = info.header_end; pos < info.data_end; pos += kVodChunkSize)
        pieces.push_back({"BSINFO", pos, std::min(kVodChunkSize, info.data_end - pos)});
    pieces.push_back({"INDEXB", info.data_end, info.file_size - info.data_end});

    std::string digests;
    digests.reserve(pieces.size() * kMd5Size);
    Md5 md5;
    size_t current = 0;
    uint64_t left = pieces[0].length;
    while (current < pieces.size()) {
        const uint8_t* data = nullptr;
        ssize_t n = reader.next(data);
        if (n <= 0) {
            // A read error, or the film shrank since it was parsed.
            return fail(std::string("write ") + pieces[current].tag + " error : ");
        }
        size_t avail = static_cast<size_t>(n);
        while (avail > 0 && current < pieces.size()) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(left, avail));
            md5.update(data, take);
            data += take;
            avail -= take;
            left -= take;
            if (left == 0) {
                uint8_t digest[kMd5Size];
                md5.final(digest);
                md5.reset();
                digests.append(reinterpret_cast<const char*>(digest), kMd5Size);
                out.write(piece_line(pieces[current], digest));
                scanstat::get_instance().next_block();
                if (++current < pieces.size())
                    left = pieces[current].length;
            }
        }
    }

    if (digests.size() != pieces.size() * kMd5Size)
        return fail("write md5data error : ");
    uint8_t finished[kMd5Size];
    tarn::md5(digests.data(), digests.size(), finished);
    out.write("FINISHED 0 0 " + hex_encode(finished, kMd5Size) + "\n");
    if (!out.commit())
        return fail("write md5data error : ");
    LOG4CPLUS_DEBUG(logger(), "write md5data file success : " << vodmd5_path);
    return true;
}

bool verify_vod_file(const std::string& media_path, const std::string& vodmd5_path) {
    struct stat st {};
    if (stat(vodmd5_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        LOG4CPLUS_DEBUG(logger(),
                        "vodmd5 file not exist so verify vod file failed, file: " << vodmd5_path);
        return false;
    }
    FILE* file = fopen(vodmd5_path.c_str(), "rb");
    if (file == nullptr) {
        LOG4CPLUS_DEBUG(logger(), "open vodmd5 file failure, so verify vod file failed, file: "
                                      << vodmd5_path << ",errrno is:" << errno);
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);

    std::string digests;
    uint8_t finished[kMd5Size];
    bool have_finished = false;
    uint64_t sum = 0;
    int line_no = 0;
    char line[1024];
    while (fgets(line, sizeof line, file) != nullptr) {
        ++line_no;
        std::vector<std::string> fields = tokenize(line, " ");
        if (fields.size() != 4) {
            LOG4CPLUS_DEBUG(logger(), vodmd5_path << "has wrong " << line_no
                                                  << " line data,so verify vod file failed");
            return false;
        }
        const std::string hex = trim(fields[3]);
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
        if (start != sum) {
            LOG4CPLUS_DEBUG(
                logger(), vodmd5_path << "has  " << line_no << " line  pos data, except pos:" << sum
                                      << ",obtail pos:" << start << " ,so verify vod file failed");
            return false;
        }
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
