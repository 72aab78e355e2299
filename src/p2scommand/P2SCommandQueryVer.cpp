/*
 * Encodes the version query the update monitor sends: a typed body carrying the peer id, product
 * code, package id, installed version, system name and a closing flag. The command is only ever
 * sent, so decoding is refused. encode writes into a buffer bounded by encoded_length.
 */
#include "p2scommand/P2SCommandQueryVer.h"

#include <utility>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2SCommandQueryVer)

namespace tarn {

P2SCommandQueryVer::P2SCommandQueryVer(std::string peerid, std::string installed_version,
                                       uint32_t package_id, std::string os_name)
    : P2SCommand(kVersion, next_sequence()),
      m_peerid(std::move(peerid)),
      m_package_id(package_id),
      m_installed_version(std::move(installed_version)),
      m_os_name(std::move(os_name)) {}

bool P2SCommandQueryVer::decode_parameters(const uint8_t*, uint32_t) {
    return decode_not_supported(logger());
}

uint32_t P2SCommandQueryVer::encoded_length() const {
    return 44 +
           static_cast<uint32_t>(m_peerid.size() + m_installed_version.size() + m_os_name.size());
}

bool P2SCommandQueryVer::encode(uint8_t* buffer, uint32_t& length) const {
    if (!can_encode(logger(), buffer, length))
        return false;
    // The writer covers encoded_length() bytes, not the caller's `length`, which only goes through
    // the can_encode check.
    ByteBuffer out(buffer, static_cast<int32_t>(encoded_length()));
    // Field order here is the wire order. A failed write returns false and leaves `length` as the
    // caller passed it.
    if (!(write_header(out) && write_type(out, kTag) && out.write_string(m_peerid) &&
          out.write_u32(m_product_code) && out.write_u32(m_package_id) &&
          out.write_string(m_installed_version) && out.write_string(m_os_name) &&
          out.write_u32(m_query_flag)))
        return false;
    // `length` becomes the number of bytes actually written, and the sender then seals exactly
    // that many.
    length = static_cast<uint32_t>(out.position());
    return true;
}

// m_query_flag is not printed.
void P2SCommandQueryVer::describe_fields(std::ostream& out) const {
    out << "m_peerid=" << m_peerid << ", m_product_code=" << m_product_code
        << ", m_package_id=" << m_package_id << ", m_installed_version=" << m_installed_version
        << ", m_os_name=" << m_os_name << ", ";
}

}  // namespace tarn
