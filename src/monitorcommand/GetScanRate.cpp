/*
 * Log text of GET_SCAN_RATE, which carries only its type id.
 */
#include "monitorcommand/GetScanRate.h"

namespace tarn {

std::string GetScanRate::describe() const {
    return ", m_cmdtype=" + std::to_string(type_id());
}

}  // namespace tarn
