/*
 * Decodes the update server's offer: a success byte, an entry count, then that many entries. Each
 * entry holds a version, a URL, a size, a file name, a package id and two length-prefixed
 * identifiers. decode_parameters calls decode_entry once per counted entry, and read_string and
 * read_id advance one shared cursor. An overrun anywhere clears the list and fails the decode.
 * Entries with ill-sized identifiers are still consumed but left out. Encoding is refused.
 */
#include "p2scommand/P2SCommandQueryVerResp.h"

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2SCommandQueryVerResp)

namespace tarn {

namespace {

// u32 length and the bytes of an identifier; the bytes are copied only when there are 20.
bool read_id(ByteBuffer& in, uint8_t* id, uint32_t& id_length) {
    // Checking the length against what remains stops a damaged length from allocating a large
    // scratch string below.
    if (!in.read_u32(id_length) || id_length > static_cast<uint32_t>(in.remaining()))
        return false;
    if (id_length == P2SCommand::kIdLength)
        return in.read_bytes(id, static_cast<int32_t>(id_length));
    // A length other than 20 is still consumed so that the next field starts in the right place.
    // For 16, say, sixteen bytes are skipped and `id` keeps what it held.
    std::string ignored(id_length, '\0');
    return in.read_bytes(ignored.data(), static_cast<int32_t>(id_length));
}

}  // namespace

P2SCommandQueryVerResp::P2SCommandQueryVerResp() : P2SCommand(kDefaultVersion, 0) {}

bool P2SCommandQueryVerResp::decode_parameters(const uint8_t* bytes, uint32_t length) {
    ByteBuffer in(bytes, static_cast<int32_t>(length));
    // Cleared first so that a decode never adds to the entries of an earlier one.
    m_entries.clear();
    if (!in.read_u8(m_is_succ)) {
        LOG4CPLUS_WARN(logger(), "expected length is 1, but remain length is 0");
        return false;
    }
    uint32_t word = 0;
    if (!in.read_u32(word)) {
        LOG4CPLUS_WARN(logger(), "expected length is 4, but remain length is " << in.remaining());
        return false;
    }
    const int32_t count = static_cast<int32_t>(word);
    for (int32_t i = 0; i < count; ++i) {
        Entry entry;
        bool keep = false;
        if (!decode_entry(in, entry, keep)) {
            LOG4CPLUS_WARN(logger(), "entry #" << i << " of " << count
                                               << " runs past the end of cmd " << cmd_name() << " ("
                                               << length << " bytes)");
            // All or nothing: entries kept before the overrun are dropped as well.
            m_entries.clear();
            return false;
        }
        if (keep)
            m_entries.push_back(std::move(entry));
    }
    return true;
}

bool P2SCommandQueryVerResp::decode_entry(ByteBuffer& in, Entry& entry, bool& keep) {
    // The word in front of each entry's version is read and not used.
    uint32_t ignored = 0;
    uint32_t cid_length = 0;
    uint32_t gcid_length = 0;
    if (!(in.read_u32(ignored) && read_string(in, entry.version) && read_string(in, entry.url) &&
          in.read_u32(entry.size) && read_string(in, entry.file_name) &&
          in.read_u32(entry.package_id) && read_id(in, entry.cid, cid_length) &&
          read_id(in, entry.gcid, gcid_length)))
        return false;
    if (cid_length != kIdLength)
        LOG4CPLUS_WARN(logger(), "error cidlen " << cid_length);
    if (gcid_length != kIdLength)
        LOG4CPLUS_WARN(logger(), "error gcidlen " << gcid_length);
    // Both identifiers must be 20 bytes long. An entry with either one wrong has still been
    // consumed in full before the caller leaves it out.
    keep = cid_length == kIdLength && gcid_length == kIdLength;
    return true;
}

uint32_t P2SCommandQueryVerResp::encoded_length() const {
    LOG4CPLUS_WARN(logger(), "P2SCommandQueryVerResp::encoded_length() not implemented!");
    return 0;
}

bool P2SCommandQueryVerResp::encode(uint8_t*, uint32_t& length) const {
    LOG4CPLUS_WARN(logger(), "P2SCommandQueryVerResp::encode() not implemented!");
    length = 0;
    return false;
}

void P2SCommandQueryVerResp::describe_fields(std::ostream& out) const {
    out << "m_is_succ=" << static_cast<unsigned>(m_is_succ) << ", m_entries=" << m_entries.size()
        << ", ";
    // Each kept entry is printed with its identifiers in hex.
    for (const Entry& e : m_entries)
        out << "{" << e.version << ", " << e.url << ", " << e.size << ", " << e.file_name << ", "
            << e.package_id << ", " << p2s_id_hex(e.cid) << ", " << p2s_id_hex(e.gcid) << "}, ";
}

}  // namespace tarn
