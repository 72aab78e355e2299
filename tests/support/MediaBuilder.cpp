/*
 * Builds byte strings laid out as the two container formats the split information tests read. The
 * ASF builder writes little-endian fields through le(), and the RM builder writes big-endian
 * fields through be(). Both fill payload regions with filler(), so each region's bytes follow a
 * pattern set by its own seed. build_asf assembles the header object, the data object and an
 * optional index, then writes the real total length into the file size field. build_rm writes the
 * two header chunks, then DATA and INDX chunks cut to their given total sizes.
 */
#include "support/MediaBuilder.h"

namespace tarn::test {
namespace {

// Writes the low `width` bytes of v, lowest first, and drops higher bytes: le(s, 0x0102, 2)
// appends 0x02 then 0x01.
void le(std::string& s, uint64_t v, int width) {
    for (int i = 0; i < width; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

// Same bytes as le() in the opposite order: be(s, 0x0102, 2) appends 0x01 then 0x02.
void be(std::string& s, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}

const std::string kHeaderGuid("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C",
                              16);
const std::string kFilePropertiesGuid(
    "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
const std::string kDataGuid("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
const std::string kSimpleIndexGuid(
    "\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB", 16);
// A 16-byte identifier equal to none of the four above, so a reader meets one object it does not
// know.
const std::string kOtherGuid(16, '\x5A');

// Byte i is (i * 13 + seed) mod 256, so seed 1 gives 1, 14, 27 and each seed marks its own region.
std::string filler(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 13 + seed) % 256);
    return s;
}

}  // namespace

std::string build_asf(const AsfLayout& layout) {
    // 16-byte id, 8-byte size and 16 filler bytes: 40 in all, matching the size stored in it.
    std::string other = kOtherGuid;
    le(other, 40, 8);
    other += filler(16, 1);

    std::string props;
    if (layout.with_file_properties) {
        props = kFilePropertiesGuid;
        // 104 is the object's whole length: 16 id + 8 size + 16 file id + five 8-byte fields +
        // four 4-byte fields.
        le(props, 104, 8);
        props += filler(16, 2);                     // file id
        le(props, layout.stored_file_size, 8);      // 40: file size, patched below when 0
        le(props, 0, 8);                            // 48: creation date
        le(props, layout.packets, 8);               // 56: data packets count
        le(props, layout.send_duration + 1000, 8);  // 64: play duration
        le(props, layout.send_duration, 8);         // 72: send duration
        le(props, 3000, 8);                         // 80: preroll (ms)
        le(props, 2, 4);                            // 88: flags
        le(props, layout.packet_size, 4);           // 92: minimum data packet size
        le(props, layout.packet_size, 4);           // 96: maximum data packet size
        le(props, 128000, 4);                       // 100: maximum bit rate
    }

    // 30 is the header object's own fields (16 id, 8 size, 4 count, 2 bytes); with the defaults
    // this is 30 + 40 + 104 = 174.
    const uint64_t header_size = 30 + other.size() + props.size();
    std::string s = kHeaderGuid;
    le(s, header_size, 8);
    le(s, layout.with_file_properties ? 2 : 1, 4);
    s += "\x01\x02";
    s += other + props;

    // With the defaults, 4 packets of 100 bytes give 400.
    const uint64_t data_bytes = layout.data_bytes >= 0 ? static_cast<uint64_t>(layout.data_bytes)
                                                       : layout.packets * layout.packet_size;
    s += kDataGuid;
    // The 50-byte data object header is counted in its size, so 400 data bytes store 450.
    le(s, 50 + data_bytes, 8);
    s += filler(16, 3);
    le(s, layout.packets, 8);
    s += "\x01\x01";
    s += filler(data_bytes, 4);

    if (layout.with_index) {
        s += kSimpleIndexGuid;
        le(s, 56, 8);
        s += filler(32, 5);
    }
    // The file properties object starts after the 30 header bytes and the other object, and its
    // size field sits 40 bytes in; with the defaults the patched total is 174 + 450 + 56 = 680.
    if (layout.with_file_properties && layout.stored_file_size == 0) {
        std::string size;
        le(size, s.size(), 8);
        s.replace(30 + other.size() + 40, 8, size);
    }
    return s;
}

std::string build_rm(const RmLayout& layout) {
    std::string s = ".RMF";
    // 18 is this chunk's length: 4 tag, 4 size, 2 version, 4 version, 4 count; PROP's 50 more make
    // kRmHeadersSize (68).
    be(s, 18, 4);
    be(s, 0, 2);                         // object version
    be(s, 0, 4);                         // file version
    be(s, layout.with_prop ? 1 : 0, 4);  // header count

    if (layout.with_prop) {
        // By default the index starts where the DATA chunk ends: 68 + 1000 = 1068.
        const uint32_t index_offset = layout.index_offset >= 0
                                          ? static_cast<uint32_t>(layout.index_offset)
                                          : kRmHeadersSize + layout.data_bytes;
        s += "PROP";
        be(s, 50, 4);
        be(s, 0, 2);
        be(s, 2 * layout.avg_bit_rate, 4);  // 10: max bit rate
        be(s, layout.avg_bit_rate, 4);      // 14: average bit rate
        be(s, 1000, 4);                     // 18: max packet size
        be(s, 500, 4);                      // 22: average packet size
        be(s, 10, 4);                       // 26: packet count
        be(s, layout.duration_ms, 4);       // 30: duration
        be(s, 3000, 4);                     // 34: preroll
        be(s, index_offset, 4);             // 38: index offset
        be(s, kRmHeadersSize, 4);           // 42: data offset
        be(s, 1, 2);                        // 46: stream count
        be(s, 0, 2);                        // 48: flags
    }

    std::string data = "DATA";
    be(data, layout.data_bytes, 4);
    data += filler(layout.data_bytes, 6);
    // data_bytes is the chunk's whole length, header included, so 1000 keeps the 8 header bytes
    // and 992 filler bytes; below 8 it cuts the header itself.
    s += data.substr(0, layout.data_bytes);
    std::string index = "INDX";
    be(index, layout.index_bytes, 4);
    index += filler(layout.index_bytes, 7);
    // Same cut for the index: 20 keeps the 8 header bytes and 12 filler bytes.
    s += index.substr(0, layout.index_bytes);
    return s;
}

}  // namespace tarn::test
