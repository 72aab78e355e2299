/*
 * Reads several seed files side by side, one chunk of each per step(), and feeds each chunk to
 * that file's GCID hasher, its whole-file MD5 lane and its VOD piece builder, whose MD5 lanes are
 * all advanced by a single m_lanes.run() per round. add() opens a file, stamps it from fstat and
 * opens the lanes it needs; step() reads, hashes, and takes out the files that ended, setting
 * their results only after the lanes have run; stop_all() ends the rest as stopped. Each Entry
 * points at a SeedFileHashes the caller owns, which holds every result and how the read ended.
 * hash_seed_file drives a group of one file until it ends or is asked to stop.
 */
#include "distserver/catalogue/SeedFileHashGroup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/SequentialReader.h"
#include "distserver/catalogue/FileUtil.h"

namespace tarn {

// Read state of one file in the group; the results go to *file, which must outlive the entry until
// step() or stop_all() hands it back.
struct SeedFileHashGroup::Entry {
    SeedFileHashes* file;  // not owned
    SequentialReader reader;
    uint64_t left = 0;  // bytes still to read of the size the file had when opened
    std::unique_ptr<GcidHasher> gcid;
    // -1 means no lane was opened; close() gives back only lanes that are 0 or more.
    int md5_lane = -1;
    int vod_lane = -1;
};

SeedFileHashGroup::SeedFileHashGroup(bool allow_vector) : m_lanes(allow_vector) {}

SeedFileHashGroup::~SeedFileHashGroup() = default;

// Passed to the GCID hasher and the VOD builder as their callback; each call counts one block on
// the file through count_block.
void SeedFileHashGroup::tick(SeedFileHashes& file) {
    count_block(file);
}

bool SeedFileHashGroup::add(SeedFileHashes& file) {
    auto entry = std::make_unique<Entry>();
    entry->file = &file;
    // A file that cannot be opened never enters m_entries, so step() never sees it; the caller
    // reads the failure from file.read and file.error.
    if (!entry->reader.open(file.path)) {
        file.read = SeedFileHashes::Read::open_failed;
        file.error = errno;
        return false;
    }
    struct stat st {};
    // If fstat fails, the stamp keeps its default, and take_hashes will not match it with the file
    // on disk.
    if (fstat(entry->reader.fd(), &st) == 0)
        file.stamp = stamp_of_stat(st);
    const uint64_t size = entry->reader.size();
    // `left` is fixed at the size seen here; step() stops at it even if the file grows, and ends
    // the file as shrank if the data runs out first.
    entry->left = size;
    if (file.want_ids) {
        file.block_num = static_cast<uint32_t>(FileUtil::calc_bcid_block_count(size));
        entry->gcid =
            std::make_unique<GcidHasher>(size, &file.bcids, [this, &file] { tick(file); });
        if (file.film) {
            // Parsed without logging; create_seedfile_index parses the header again to log why a
            // film does not split.
            file.vod_parsed = parse_split_info(entry->reader.fd(), size, file.path, file.info,
                                               /*report=*/false);
        }
        if (file.vod_parsed) {
            file.vod = std::make_unique<VodMd5Builder>(file.info, [this, &file] { tick(file); });
            // The VOD lane opens only when empty_region() names no region; otherwise the builder
            // gets no chunks and create_seedfile_index writes the failure instead of a .vodmd5.
            if (*file.vod->empty_region() == '\0')
                entry->vod_lane = m_lanes.open_lane();
        }
    }
    if (file.want_md5)
        entry->md5_lane = m_lanes.open_lane();
    m_entries.push_back(std::move(entry));
    return true;
}

void SeedFileHashGroup::close(Entry& entry) {
    if (entry.md5_lane >= 0)
        m_lanes.close_lane(entry.md5_lane);
    if (entry.vod_lane >= 0)
        m_lanes.close_lane(entry.vod_lane);
}

std::vector<SeedFileHashes*> SeedFileHashGroup::step() {
    // The chunks read stay in the readers' buffers until the lanes have run over them.
    std::vector<Entry*> ended;
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        SeedFileHashes& file = *entry->file;
        const uint8_t* data = nullptr;
        // A file with nothing left is not read again. A file of size 0 gives n 0 and left 0 here,
        // so it ends ok at its first step.
        const ssize_t n = entry->left > 0 ? entry->reader.next(data) : 0;
        if (n < 0) {
            file.read = SeedFileHashes::Read::read_error;
            file.error = errno;
        } else if (n == 0 && entry->left > 0) {
            file.read = SeedFileHashes::Read::shrank;
        }
        // Bytes appended since the file was opened belong to none of its hashes.
        const size_t len = static_cast<size_t>(std::min<uint64_t>(n > 0 ? n : 0, entry->left));
        entry->left -= len;
        if (len > 0) {
            if (entry->gcid)
                entry->gcid->consume(data, len);
            if (entry->md5_lane >= 0)
                m_lanes.update(entry->md5_lane, data, len);
            if (entry->vod_lane >= 0)
                file.vod->queue(data, len, m_lanes, entry->vod_lane);
        }
        // A file ends when it has been read whole or its read failed; a failed file gets no
        // digests.
        if (entry->left == 0 || file.read != SeedFileHashes::Read::ok) {
            // The MD5 is finished before the run below, which covers every lane at once; md5_ok is
            // set only after that run.
            if (file.read == SeedFileHashes::Read::ok && entry->md5_lane >= 0)
                m_lanes.finish(entry->md5_lane, file.md5);
            ended.push_back(entry.get());
        }
    }
    m_lanes.run();

    std::vector<SeedFileHashes*> done;
    for (Entry* entry : ended) {
        SeedFileHashes& file = *entry->file;
        if (file.read == SeedFileHashes::Read::ok) {
            if (entry->gcid)
                file.gcid_ok = entry->gcid->final(file.gcid.data());
            file.md5_ok = entry->md5_lane >= 0;
        }
        // Gives the file's lanes back to m_lanes.
        close(*entry);
        done.push_back(&file);
    }
    // Destroys the ended entries and their readers; their SeedFileHashes stay with the caller
    // through `done`.
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&ended](const std::unique_ptr<Entry>& e) {
                                       return std::find(ended.begin(), ended.end(), e.get()) !=
                                              ended.end();
                                   }),
                    m_entries.end());
    return done;
}

std::vector<SeedFileHashes*> SeedFileHashGroup::stop_all() {
    std::vector<SeedFileHashes*> done;
    for (const std::unique_ptr<Entry>& entry : m_entries) {
        // Digests are not finished here, so gcid_ok and md5_ok stay false for every stopped file.
        entry->file->read = SeedFileHashes::Read::stopped;
        close(*entry);
        done.push_back(entry->file);
    }
    m_entries.clear();
    return done;
}

// Runs on the calling thread. A file that cannot be opened returns at once with Read::open_failed;
// otherwise the loop ends when the single file has ended or stopped.
void hash_seed_file(SeedFileHashes& file, const StopCheck& stop) {
    SeedFileHashGroup group;
    if (!group.add(file))
        return;
    while (group.size() > 0) {
        // An empty `stop` is never asked, and the file is read to its end.
        if (stop && stop()) {
            group.stop_all();
            return;
        }
        group.step();
    }
}

}  // namespace tarn
