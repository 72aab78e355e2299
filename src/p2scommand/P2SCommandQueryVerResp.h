#pragma once
// QUERYVERRESP (202): the update server's offer, a list of installable packages.
#include <cstdint>
#include <string>
#include <vector>

#include "p2scommand/P2SCommand.h"

namespace tarn {

class ByteBuffer;

class P2SCommandQueryVerResp : public P2SCommand {
public:
    static constexpr int kTypeId = 202;

    struct Entry {
        std::string version;
        std::string url;
        uint32_t size = 0;
        std::string file_name;
        uint32_t package_id = 0;
        uint8_t cid[kIdLength] = {};
        uint8_t gcid[kIdLength] = {};
    };

    P2SCommandQueryVerResp();

    std::string cmd_name() const override { return "QUERYVERRESP"; }
    int cmd_typeid() const override { return kTypeId; }
    // Entries whose CID or GCID is not 20 bytes long are logged and left out; anything that
    // runs past the end of the parameters fails the whole decode.
    bool decode_parameters(const uint8_t* bytes, uint32_t length) override;
    // Responses are only received.
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    uint8_t m_is_succ = 0;
    // The kept entries in the order received.
    std::vector<Entry> m_entries;

protected:
    void describe_fields(std::ostream& out) const override;

private:
    // Reads one entry; false when it runs past the end. `keep` is false for an entry whose
    // identifiers have the wrong length.
    bool decode_entry(ByteBuffer& in, Entry& entry, bool& keep);
};

}  // namespace tarn
