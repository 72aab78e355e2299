#include "distserver/catalogue/SeedFileSharedHash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "common/FileInfo.h"
#include "common/RegularFile.h"
#include "common/SequentialReader.h"
#include "distserver/catalogue/FileUtil.h"
#include "hashing/Hash.h"
#include "hashing/Md5Lanes.h"
#include "hashing/Sha1Lanes.h"

namespace tarn {
namespace {

// Ranges a thread asks the disk for ahead of the one it takes, so that on a cold cache the
// reads of the next ranges are under way while this one is hashed.
constexpr uint64_t kRangesAhead = 2;

// Ranges read ahead of the whole-file MD5 chain and waiting for it: the chain is the slowest
// part, so one range ready behind the one it digests keeps it busy.
constexpr int kChainBuffers = 2;

// How often a thread waiting for another's range or buffer asks the stop check.
constexpr std::chrono::milliseconds kStopPoll(100);

}  // namespace

SeedFileSharedHash::SeedFileSharedHash(SeedFileHashes& file) : m_file(file) {}

SeedFileSharedHash::~SeedFileSharedHash() = default;

std::unique_ptr<SeedFileSharedHash> SeedFileSharedHash::start(SeedFileHashes& file) {
    std::unique_ptr<SeedFileSharedHash> shared(new SeedFileSharedHash(file));
    if (!shared->open())
        return nullptr;
    return shared;
}

bool SeedFileSharedHash::open() {
    m_fd = open_regular_file(m_file.path, RegularFileLimit::kContent);
    struct stat st {};
    if (!m_fd || fstat(m_fd.get(), &st) != 0) {
        m_file.read = SeedFileHashes::Read::open_failed;
        m_file.error = errno;
        return false;
    }
    m_file.stamp = stamp_of_stat(st);
    m_size = static_cast<uint64_t>(st.st_size);
    if (m_file.want_md5)
        m_parts.push_back({Part::Kind::whole_md5, 0});
    if (!m_file.want_ids)
        return true;

    m_block_size = FileUtil::calc_bcid_block_size(m_size);
    m_file.block_num = static_cast<uint32_t>(FileUtil::calc_bcid_block_count(m_size));
    m_file.bcids.assign(static_cast<size_t>(m_file.block_num) * FileUtil::kIdSize, 0);
    if (m_file.film) {
        m_file.vod_parsed = parse_split_info(m_fd.get(), m_size, m_file.path, m_file.info,
                                             /*report=*/false);
    }
    if (m_file.vod_parsed) {
        // Pieces are counted as they are hashed here, in whatever order that happens.
        m_file.vod = std::make_unique<VodMd5Builder>(m_file.info);
        m_pieces = *m_file.vod->empty_region() == '\0';
    }
    // A piece longer than a body chunk (a large header or index) is one chain of its own; the
    // others belong to the range they start in, which reads on to their end.
    const uint64_t ranges = (m_size + kRangeSize - 1) / kRangeSize;
    m_range_end.resize(ranges);
    m_range_pieces.assign(ranges + 1, 0);
    for (uint64_t r = 0; r < ranges; ++r)
        m_range_end[r] = std::min(m_size, (r + 1) * kRangeSize);
    const size_t pieces = m_pieces ? m_file.vod->piece_count() : 0;
    size_t piece = 0;
    for (uint64_t r = 0; r < ranges; ++r) {
        m_range_pieces[r] = piece;
        for (; piece < pieces && m_file.vod->piece_start(piece) < (r + 1) * kRangeSize; ++piece) {
            const uint64_t end = m_file.vod->piece_start(piece) + m_file.vod->piece_length(piece);
            if (m_file.vod->piece_length(piece) > kVodChunkSize)
                m_parts.push_back({Part::Kind::long_piece, piece});
            else
                m_range_end[r] = std::max(m_range_end[r], end);
        }
    }
    m_range_pieces[ranges] = piece;
    for (uint64_t r = 0; r < ranges; ++r)
        m_parts.push_back({Part::Kind::range, static_cast<size_t>(r)});
    // The first ranges are asked for at once; each range taken asks for the one further on.
    posix_fadvise(m_fd.get(), 0, static_cast<off_t>(std::min(m_size, kRangesAhead * kRangeSize)),
                  POSIX_FADV_WILLNEED);
    m_feeds_chain = m_file.want_md5 && ranges > 0;
    if (m_feeds_chain) {
        m_buffers.resize(kChainBuffers);
        for (int b = 0; b < kChainBuffers; ++b)
            m_free.push_back(b);
        m_range_buffer.assign(ranges, -1);
    }
    return true;
}

bool SeedFileSharedHash::has_work() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_outcome == SeedFileHashes::Read::ok && m_next < m_parts.size();
}

bool SeedFileSharedHash::work(std::vector<uint8_t>& buffer, const StopCheck& stop) {
    std::unique_lock<std::mutex> lock(m_lock);
    Taken taken{};
    for (;;) {
        if (m_finished)
            return false;
        if (m_outcome == SeedFileHashes::Read::ok && stop && stop()) {
            m_outcome = SeedFileHashes::Read::stopped;
            m_changed.notify_all();
        }
        if (m_outcome != SeedFileHashes::Read::ok || m_next == m_parts.size()) {
            // Nothing left to take: the file ends here unless a part is still running.
            if (m_running > 0)
                return false;
            m_finished = true;
            finish();
            return true;
        }
        if (take(taken))
            break;
        // The next range waits for a buffer the chain has not given back yet.
        m_changed.wait_for(lock, kStopPoll);
    }
    lock.unlock();
    const SeedFileHashes::Read result = run(taken, buffer, stop);
    lock.lock();
    settle(taken, result);
    const bool more = m_outcome == SeedFileHashes::Read::ok && m_next < m_parts.size();
    if (m_running > 0 || more || m_finished)
        return false;
    m_finished = true;
    finish();
    return true;
}

bool SeedFileSharedHash::take(Taken& taken) {
    const Part& part = m_parts[m_next];
    taken.buffer = -1;
    if (part.kind == Part::Kind::range && m_feeds_chain) {
        // Ranges get their buffers in the order they are taken, so the range the chain waits
        // for always has one.
        if (m_free.empty())
            return false;
        taken.buffer = m_free.back();
        m_free.pop_back();
    }
    taken.part = part;
    ++m_next;
    ++m_running;
    return true;
}

SeedFileHashes::Read SeedFileSharedHash::run(const Taken& taken, std::vector<uint8_t>& buffer,
                                             const StopCheck& stop) {
    switch (taken.part.kind) {
        case Part::Kind::whole_md5:
            return m_feeds_chain ? digest_ranges(buffer, stop) : hash_whole_md5(buffer, stop);
        case Part::Kind::long_piece:
            return hash_long_piece(taken.part.index, buffer, stop);
        case Part::Kind::range:
            break;
    }
    const uint64_t ahead = (taken.part.index + kRangesAhead) * kRangeSize;
    if (ahead < m_size) {
        posix_fadvise(m_fd.get(), static_cast<off_t>(ahead), static_cast<off_t>(kRangeSize),
                      POSIX_FADV_WILLNEED);
    }
    return hash_range(taken.part.index, taken.buffer >= 0 ? m_buffers[taken.buffer] : buffer);
}

void SeedFileSharedHash::settle(const Taken& taken, SeedFileHashes::Read result) {
    if (result != SeedFileHashes::Read::ok && m_outcome == SeedFileHashes::Read::ok)
        m_outcome = result;
    --m_running;
    if (taken.buffer >= 0) {
        if (result == SeedFileHashes::Read::ok)
            m_range_buffer[taken.part.index] = taken.buffer;
        else
            m_free.push_back(taken.buffer);
    }
    m_changed.notify_all();
}

SeedFileHashes::Read SeedFileSharedHash::digest_ranges(std::vector<uint8_t>& buffer,
                                                       const StopCheck& stop) {
    Md5 md5;
    std::unique_lock<std::mutex> lock(m_lock);
    for (size_t range = 0; range < m_range_buffer.size(); ++range) {
        while (m_range_buffer[range] < 0) {
            if (m_outcome != SeedFileHashes::Read::ok)
                return m_outcome;
            if (stop && stop())
                return SeedFileHashes::Read::stopped;
            // No other thread may be free to read the next range: this one takes parts too.
            Taken taken{};
            if (m_next < m_parts.size() && take(taken)) {
                lock.unlock();
                const SeedFileHashes::Read result = run(taken, buffer, stop);
                lock.lock();
                settle(taken, result);
            } else {
                m_changed.wait_for(lock, kStopPoll);
            }
        }
        const int b = m_range_buffer[range];
        m_range_buffer[range] = -1;
        lock.unlock();
        const uint64_t begin = range * kRangeSize;
        md5.update(m_buffers[b].data(),
                   static_cast<size_t>(std::min(m_size, begin + kRangeSize) - begin));
        lock.lock();
        m_free.push_back(b);
        m_changed.notify_all();
    }
    lock.unlock();
    md5.final(m_file.md5);
    return SeedFileHashes::Read::ok;
}

SeedFileHashes::Read SeedFileSharedHash::read_at(int fd, uint8_t* out, uint64_t offset,
                                                 size_t len) {
    const ssize_t got = pread_full(fd, offset, out, len);
    if (got < 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_error = errno;
        return SeedFileHashes::Read::read_error;
    }
    return static_cast<size_t>(got) < len ? SeedFileHashes::Read::shrank : SeedFileHashes::Read::ok;
}

SeedFileHashes::Read SeedFileSharedHash::md5_span(int fd, uint64_t begin, uint64_t end,
                                                  std::vector<uint8_t>& buffer,
                                                  const StopCheck& stop, uint8_t* out) {
    const size_t chunk = SequentialReader::kDefaultChunkSize;
    buffer.resize(std::max(buffer.size(), chunk));
    Md5 md5;
    for (uint64_t pos = begin; pos < end; pos += chunk) {
        if (stop && stop())
            return SeedFileHashes::Read::stopped;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk, end - pos));
        const SeedFileHashes::Read read = read_at(fd, buffer.data(), pos, len);
        if (read != SeedFileHashes::Read::ok)
            return read;
        md5.update(buffer.data(), len);
    }
    md5.final(out);
    return SeedFileHashes::Read::ok;
}

SeedFileHashes::Read SeedFileSharedHash::hash_whole_md5(std::vector<uint8_t>& buffer,
                                                        const StopCheck& stop) {
    // A description of its own, so that the kernel sees this front-to-back read apart from the
    // ranges read elsewhere and keeps reading ahead of it.
    UniqueFd own(
        ::open(("/proc/self/fd/" + std::to_string(m_fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = own ? own.get() : m_fd.get();
    if (own)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return md5_span(fd, 0, m_size, buffer, stop, m_file.md5);
}

SeedFileHashes::Read SeedFileSharedHash::hash_long_piece(size_t piece, std::vector<uint8_t>& buffer,
                                                         const StopCheck& stop) {
    const uint64_t start = m_file.vod->piece_start(piece);
    const SeedFileHashes::Read read =
        md5_span(m_fd.get(), start, start + m_file.vod->piece_length(piece), buffer, stop,
                 m_file.vod->piece_digest(piece));
    if (read == SeedFileHashes::Read::ok)
        count_block(m_file);
    return read;
}

SeedFileHashes::Read SeedFileSharedHash::hash_range(size_t range, std::vector<uint8_t>& buffer) {
    const uint64_t begin = range * kRangeSize;
    const uint64_t nominal_end = std::min(m_size, begin + kRangeSize);
    const size_t len = static_cast<size_t>(m_range_end[range] - begin);
    buffer.resize(std::max(buffer.size(), len));
    const SeedFileHashes::Read read = read_at(m_fd.get(), buffer.data(), begin, len);
    if (read != SeedFileHashes::Read::ok)
        return read;

    // The blocks that start here, up to sixteen of the same length at a time side by side.
    uint64_t block = begin / m_block_size;
    while (block * m_block_size < nominal_end) {
        const uint8_t* data[kSha1Lanes];
        uint8_t* out[kSha1Lanes];
        const uint64_t len = std::min(m_block_size, m_size - block * m_block_size);
        size_t count = 0;
        for (; count < kSha1Lanes && block * m_block_size < nominal_end &&
               std::min(m_block_size, m_size - block * m_block_size) == len;
             ++count, ++block) {
            data[count] = buffer.data() + (block * m_block_size - begin);
            out[count] = m_file.bcids.data() + block * FileUtil::kIdSize;
        }
        sha1_lanes(data, count, static_cast<size_t>(len), out);
        for (size_t i = 0; i < count; ++i)
            count_block(m_file);
    }

    // The short pieces that start here, up to a lane each, run side by side.
    Md5Lanes lanes;
    size_t piece = m_range_pieces[range];
    while (piece < m_range_pieces[range + 1]) {
        int queued = 0;
        for (; piece < m_range_pieces[range + 1] && queued < Md5Lanes::kLanes; ++piece) {
            const uint64_t length = m_file.vod->piece_length(piece);
            if (length > kVodChunkSize)
                continue;
            const int lane = lanes.open_lane();
            lanes.update(lane, buffer.data() + (m_file.vod->piece_start(piece) - begin),
                         static_cast<size_t>(length));
            lanes.finish(lane, m_file.vod->piece_digest(piece));
            ++queued;
        }
        lanes.run();
        for (int l = 0; l < queued; ++l) {
            lanes.close_lane(l);
            count_block(m_file);
        }
    }
    return SeedFileHashes::Read::ok;
}

void SeedFileSharedHash::finish() {
    m_file.read = m_outcome;
    m_file.error = m_error;
    if (m_outcome != SeedFileHashes::Read::ok)
        return;
    if (m_file.want_ids) {
        sha1(m_file.bcids.data(), m_file.bcids.size(), m_file.gcid.data());
        m_file.gcid_ok = true;
        if (m_pieces)
            m_file.vod->all_hashed();
    }
    m_file.md5_ok = m_file.want_md5;
}

}  // namespace tarn
