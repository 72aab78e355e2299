#pragma once
// Base of the responses that file data follows on the wire (GETRESP, REQUESTRESP): the part of
// the file the send path writes after the envelope.
#include <cstdint>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PFileDataResponse : public P2PCommand {
public:
    bool get_sendfile_part(SendFilePart& part) const override;

    int m_file_handle = -1;  // not owned; -1 when no data follows
    uint64_t m_offset = 0;
    uint64_t m_count = 0;
};

}  // namespace tarn
