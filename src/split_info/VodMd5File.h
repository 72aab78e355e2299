#pragma once
// The .vodmd5 file of a VOD film: one text line per piece, "TAG start length MD5", in file
// order: HEADER for the header region, BSINFO for each 2 MiB chunk of the body, INDEXB for the
// index region, and a closing "FINISHED 0 0 MD5" over the 16-byte digests of all pieces.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ChunkFanOut.h"
#include "hashing/Hash.h"
#include "split_info/SplitInfo.h"

namespace tarn {

constexpr uint64_t kVodChunkSize = 2097152;

class Md5Lanes;

// The .vodmd5 text of a film whose bytes arrive in order, in pieces of any size: one stage of a
// one-read pass (generate_split_info, or the identification of a new film next to its GCID).
class VodMd5Builder : public ChunkConsumer {
public:
    // on_piece: called once per piece hashed, for whoever shows the progress of a scan.
    explicit VodMd5Builder(const SplitInfo& info,
                           std::function<void()> on_piece = std::function<void()>());
    // Empty when all three regions hold data; else the tag of the first empty one.
    const char* empty_region() const { return m_empty_region; }
    bool consume(const uint8_t* data, size_t len) override;
    // What consume() does, with the digests computed in one lane of `lanes` next to other
    // streams: the bytes are queued there, and the pieces they complete hold their digests once
    // the lanes have run. `lane` is this film's alone while it is being read.
    void queue(const uint8_t* data, size_t len, Md5Lanes& lanes, int lane);
    // For hashing the pieces apart, in any order and on any thread: how many there are, where
    // each lies, and where its digest goes; all_hashed() then marks the film complete.
    size_t piece_count() const { return m_pieces.size(); }
    uint64_t piece_start(size_t i) const { return m_pieces[i].start; }
    uint64_t piece_length(size_t i) const { return m_pieces[i].length; }
    uint8_t* piece_digest(size_t i) { return m_digests.data() + i * kMd5Size; }
    void all_hashed() { m_current = m_pieces.size(); }
    // True once every piece is complete.
    bool complete() const { return m_current == m_pieces.size() && !m_pieces.empty(); }
    // The tag of the piece the bytes ended in (for the failure message).
    const char* current_tag() const;
    // Replaces `vodmd5_path` whole with the text of a complete film; on any failure no file is
    // left there (the old one described another state of the film).
    bool write(const std::string& vodmd5_path) const;
    // Removes `vodmd5_path` after a failed regeneration, logging `message`.
    static bool fail(const std::string& vodmd5_path, const std::string& message);

private:
    struct Piece {
        const char* tag;
        uint64_t start;
        uint64_t length;
    };
    void piece_done();

    const char* m_empty_region = "";
    std::vector<Piece> m_pieces;
    size_t m_current = 0;
    uint64_t m_left = 0;
    Md5 m_md5;
    std::vector<uint8_t> m_digests;  // 16 bytes per piece, in file order
    std::function<void()> m_on_piece;
};

// Parses the media file and writes its .vodmd5 file in one sequential pass over the film,
// calling on_piece once per piece. False when the film cannot be parsed
// or read, when any of its three regions is empty, or when the .vodmd5 file cannot be written;
// after a failure past parsing, no .vodmd5 file is left at `vodmd5_path`.
bool generate_split_info(const std::string& media_path, SplitInfo& info,
                         const std::string& vodmd5_path,
                         const std::function<void()>& on_piece = std::function<void()>());

// Checks an existing .vodmd5 file: four fields per line, contiguous pieces whose lengths add up
// to the media file's size, and a FINISHED digest that matches the piece digests. The film's
// bytes are not read.
bool verify_vod_file(const std::string& media_path, const std::string& vodmd5_path);

}  // namespace tarn
