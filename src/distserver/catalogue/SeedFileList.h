#pragma once
// The catalogue: every seed file record, sorted by (size, CID, GCID) so that a peer's request
// finds its file by binary search.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {

class SeedFileList {
public:
    // Default values and no clock, until set_settings: the running catalogue and its candidates,
    // which exist before the configuration is read, and lists that never ask for the time.
    SeedFileList();
    // settings: with a clock (CatalogueSettings::checked).
    explicit SeedFileList(std::shared_ptr<const CatalogueSettings> settings);

    // Start-up only, before any record is added. settings: with a clock.
    void set_settings(std::shared_ptr<const CatalogueSettings> settings);

    // A second file with the size and CID of a catalogued one is a repeat: it is moved into the
    // repeat directory and not added (false).
    bool add_seedfile(std::unique_ptr<SeedFileInfo> record, bool remember_dir);
    // Replaces a part-file record by the complete file (or adds a new one); a complete file that
    // enters is announced as published.
    bool update_seedfile(std::unique_ptr<SeedFileInfo> record);
    bool remove_seedfile(int index);
    bool set_out_of_service(int index);
    // Under the lock: hub threads copy these flags.
    bool set_in_service(int index, bool in_service);
    bool set_nopub(int index, bool nopub);

    int find_by_cid(uint64_t size, const uint8_t* cid) const;
    int find_by_gcid(uint64_t size, const uint8_t* gcid) const;
    // Main thread only: the record stays owned by the list.
    SeedFileInfo* at(int index) const;
    int size() const;
    // The bytes of the records in service: what cleaning weighs against its threshold (a file
    // it set aside earlier no longer counts).
    uint64_t in_service_size() const;
    // Safe from any thread: a detached copy of the identifying fields, the VOD path, the no-publish
    // mark, the service state and the peer count.
    std::unique_ptr<SeedFileInfo> copy_at(int index) const;
    // Any thread: `visit` sees every record in catalogue order, all under one hold of the lock,
    // so what it sees is the catalogue of one moment. It must not call back into the list.
    void visit_all(const std::function<void(const SeedFileInfo&)>& visit) const;

    void distribute_bandwidth();
    void reset_all_block_stats();
    void query_peer_counts(int64_t interval);
    // Main thread: the statistics hub's count of online peers holding the file, taken with the
    // current time. False when the file is no longer catalogued or the count is negative.
    bool set_peer_count(uint64_t size, const uint8_t* cid, int32_t count);
    void check_idle_files();
    bool dump_seedfiles(const std::string& path) const;

    // Takes the record out without closing it (the synchronisation hands records between lists).
    std::unique_ptr<SeedFileInfo> take_at(int index);

    int32_t total_score() const { return m_total_score; }
    const CatalogueSettings& settings() const { return *m_settings; }
    const std::shared_ptr<const CatalogueSettings>& settings_ptr() const { return m_settings; }

private:
    int find_by_cid_locked(uint64_t size, const uint8_t* cid) const;
    bool move_repeat_file(SeedFileInfo& record) const;

    std::shared_ptr<const CatalogueSettings> m_settings;
    // Guards the vector's structure: the main thread changes it, workers take copies.
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<SeedFileInfo>> m_seedfile_list;
    int32_t m_total_score = 0;  // main thread only: written by distribute_bandwidth
};

}  // namespace tarn
