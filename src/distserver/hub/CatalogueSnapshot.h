#pragma once
// The hub threads never hold a catalogue record: they work on copies of the fields they report,
// taken under the catalogue's lock, so that records the main thread removes meanwhile are never
// reached.
#include <cstdint>
#include <string>
#include <vector>

#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {

class SeedFileList;

struct HubFileEntry {
    std::string path;
    uint64_t file_size = 0;
    ContentId cid{};
    ContentId gcid{};
    bool is_part_file = false;
    bool nopub = false;
    int32_t peer_count = -1;  // -1: unknown
    std::string vod_path;

    static HubFileEntry from(const SeedFileInfo& record);
};

class CatalogueSnapshot {
public:
    // Every record of the catalogue that is in service, in catalogue order, as the catalogue was
    // at one moment.
    static std::vector<HubFileEntry> take(const SeedFileList& catalogue);
};

}  // namespace tarn
