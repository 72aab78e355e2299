#include "distserver/hub/CatalogueSnapshot.h"

#include "distserver/catalogue/SeedFileList.h"

namespace tarn {

HubFileEntry HubFileEntry::from(const SeedFileInfo& record) {
    HubFileEntry entry;
    entry.path = record.m_path;
    entry.file_size = record.m_file_size;
    entry.cid = record.m_cid;
    entry.gcid = record.m_gcid;
    entry.is_part_file = record.m_is_part_file;
    entry.nopub = record.m_nopub;
    entry.peer_count = record.m_peer_count;
    entry.vod_path = record.m_vod_path;
    return entry;
}

std::vector<HubFileEntry> CatalogueSnapshot::take(const SeedFileList& catalogue) {
    std::vector<HubFileEntry> entries;
    // Copied under one hold of the catalogue's lock: copied position by position, a record added
    // or removed meanwhile would shift the others, and one of them would be missed or repeated.
    // Records set aside by cleaning are no longer offered.
    catalogue.visit_all([&entries](const SeedFileInfo& record) {
        if (record.m_in_service)
            entries.push_back(HubFileEntry::from(record));
    });
    return entries;
}

}  // namespace tarn
