#pragma once
// What the hub threads need from the running server besides their settings: the catalogue they
// report, the application clock, this server's peer id and its list of external addresses. The
// application builds one at start-up; tests build their own around a catalogue and a clock of
// their own.
#include <cstdint>
#include <functional>
#include <string>

namespace tarn {

class AppClock;
class SeedFileList;

struct HubContext {
    // Read from the hub threads through its thread-safe copies (CatalogueSnapshot).
    SeedFileList& catalogue;
    const AppClock& clock;
    std::string peer_id;
    // Entry 0 of the server's external address list, network byte order; 0 when none is known.
    std::function<uint32_t()> external_ip;
    // Appends an address the servers let us see (0 and duplicates are ignored by the list).
    std::function<void(uint32_t)> add_external_ip;

    uint32_t first_external_ip() const { return external_ip ? external_ip() : 0; }
    void note_external_ip(uint32_t ip) const {
        if (add_external_ip && ip != 0)
            add_external_ip(ip);
    }
};

}  // namespace tarn
