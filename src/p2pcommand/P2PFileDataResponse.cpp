/*
 * Fills a send-file part from the handle, offset and count, and refuses when no data follows.
 */
#include "p2pcommand/P2PFileDataResponse.h"

namespace tarn {

bool P2PFileDataResponse::get_sendfile_part(SendFilePart& part) const {
    if (m_file_handle < 0 || m_count == 0)
        return false;
    part.handle = m_file_handle;
    part.offset = m_offset;
    part.count = m_count;
    return true;
}

}  // namespace tarn
