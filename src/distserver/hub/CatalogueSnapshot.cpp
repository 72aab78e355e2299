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
    const int count = catalogue.size();
    entries.reserve(count > 0 ? static_cast<size_t>(count) : 0);
    for (int i = 0; i < count; ++i) {
        const std::unique_ptr<SeedFileInfo> copy = catalogue.copy_at(i);
        if (!copy)
            break;  // the catalogue shrank meanwhile
        if (!copy->m_in_service)
            continue;  // set aside by cleaning: no longer offered
        entries.push_back(HubFileEntry::from(*copy));
    }
    return entries;
}

}  // namespace tarn
