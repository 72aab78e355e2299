#pragma once
// Base of the statistics records a server sends about itself: each opens with the server's
// address, its peer id, the time of the record and the span it covers.
#include <log4cplus/logger.h>

#include <cstdint>
#include <string>

#include "statcommand/StatCommand.h"

namespace tarn {

class StatCmdServerRecord : public StatCommand {
public:
    using StatCommand::StatCommand;

    std::string m_server_ip;
    std::string m_peerid;
    uint32_t m_stat_time = 0;
    uint32_t m_time_span = 0;

protected:
    // Bytes the two texts add to the fixed length.
    uint32_t text_length() const;
    // Checks the texts, writes header and type id, then the opening fields; `out` is left at
    // the first field of the record's own.
    bool begin_record_encode(uint8_t* buffer, uint32_t length, ByteBuffer& out) const;
    // Reads the opening fields. A body that ends among them is logged to `log` as
    // "<NAME> body of <length> bytes is truncated", so each record keeps its own logger.
    bool decode_record(ByteBuffer& in, uint32_t length, log4cplus::Logger& log);
};

}  // namespace tarn
