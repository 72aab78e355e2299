/*
 * Turns the server's file records and results into what distctl prints: an aligned table or one
 * JSON line, with errors on the error stream. A file's GCID is read out of its address.
 * address_query finds the fid parameter, base64_decode unpacks it, and the GCID is taken only when
 * the CID and size inside match the record. Addresses are percent-escaped by address_url before
 * they are shown, sizes are made readable by human_bytes, and every JSON line goes through
 * json_line.
 */
#include "distctl/DistctlOutput.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

#include "admincommand/AdminFields.h"
#include "common/Text.h"

namespace tarn::distctl {

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Standard alphabet with '=' padding; false on any other character. A '+' may arrive as is,
// since the address is not URL-encoded.
bool base64_decode(const std::string& text, std::string& out) {
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // Decoding stops at the first '='; leftover bits fewer than eight are dropped.
        if (c == '=')
            break;
        const int v = base64_value(c);
        if (v < 0)
            return false;
        // Each character adds six bits, and once eight are waiting the top eight leave as a byte,
        // so "TWFu" gives "Man" and a 64-character fid gives 48 bytes; & 0xFF drops what lies
        // above.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

}  // namespace

size_t address_query(const std::string& address) {
    // The last "?fid=" wins over an earlier '?', which may belong to the file name; without one,
    // the first '?' starts the query, and npos means there is none.
    const size_t fid = address.rfind("?fid=");
    return fid != std::string::npos ? fid : address.find('?');
}

std::string address_url(const std::string& address) {
    // Inside the file name only letters, digits and these characters stay as they are, so a '/' or
    // a space there becomes %2F or %20; elsewhere printable ASCII other than the space is kept.
    static const std::string kNameKeeps = "-._~!$&'()*+,;=:@";
    static const char kHex[] = "0123456789ABCDEF";
    const size_t scheme = address.find("://");
    const size_t path =
        scheme == std::string::npos ? std::string::npos : address.find('/', scheme + 3);
    const size_t query = address_query(address);
    std::string out;
    out.reserve(address.size());
    for (size_t i = 0; i < address.size(); ++i) {
        const auto c = static_cast<unsigned char>(address[i]);
        // The name lies after the first '/' following "://" and before the query; with no query it
        // runs to the end, and with no scheme nothing counts as the name.
        const bool in_name = path != std::string::npos && i > path && i < query;
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool keep =
            in_name
                ? alnum || (c != 0 && kNameKeeps.find(static_cast<char>(c)) != std::string::npos)
                : c > 0x20 && c < 0x7F;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Empty when the address gives no matching fid; the table then shows "-" and JSON shows null.
std::string item_gcid(const AdminQueryListItem& item) {
    std::string gcid;
    gcid_from_address(item.address, admin_id_hex(item.cid), item.filesize, gcid);
    return gcid;
}

std::string status_word(uint8_t status) {
    switch (status) {
        case AdminQueryListItem::kSeed:
            return "seed";
        case AdminQueryListItem::kCandidate:
            return "candidate";
        case AdminQueryListItem::kUnknown:
            return "unknown";
        case AdminQueryListItem::kOnDisk:
            return "on-disk";
        default:
            return "status " + std::to_string(status);
    }
}

std::string human_bytes(uint64_t bytes) {
    if (bytes < 1024)
        return std::to_string(bytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // Divides by 1024 until under 1024 or at EiB: 1536 gives "1.5 KiB", 5,000,000 gives "4.8 MiB",
    // and the largest uint64_t gives "16.0 EiB".
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string json_line(const Json& value) {
    // Compact and on one line; invalid UTF-8 in a string is replaced instead of making dump throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool gcid_from_address(const std::string& address, const std::string& cid_hex, uint64_t size,
                       std::string& gcid_hex) {
    const size_t query = address_query(address);
    if (query == std::string::npos)
        return false;
    for (const std::string& param : split(address.substr(query + 1), "&")) {
        if (param.compare(0, 4, "fid=") != 0)
            continue;
        std::string raw;
        // Only the first fid parameter is used. It must decode to 48 bytes: the 20-byte CID, the
        // size as 8 bytes least significant first, then the 20-byte GCID.
        if (!base64_decode(param.substr(4), raw) || raw.size() != 48)
            return false;
        const auto* bytes = reinterpret_cast<const uint8_t*>(raw.data());
        uint64_t fid_size = 0;
        for (int i = 0; i < 8; ++i)
            fid_size |= static_cast<uint64_t>(bytes[20 + i]) << (8 * i);
        std::string upper_cid = cid_hex;
        std::transform(upper_cid.begin(), upper_cid.end(), upper_cid.begin(), ::toupper);
        // cid_hex is upper-cased before the comparison with hex_encode's text; a fid for another
        // CID or size gives no GCID.
        if (hex_encode(bytes, 20) != upper_cid || fid_size != size)
            return false;
        gcid_hex = hex_encode(bytes + 28, 20);
        return true;
    }
    return false;
}

void print_file_table(std::ostream& out, const std::vector<AdminQueryListItem>& items) {
    if (items.empty()) {
        out << "no files\n";
        return;
    }
    // Widths start at the header words' lengths and grow to the longest value in a first pass; CID
    // and GCID are always 40 wide.
    size_t size_width = 4, status_width = 6, uploaded_width = 8;
    for (const AdminQueryListItem& item : items) {
        size_width = std::max(size_width, std::to_string(item.filesize).size());
        status_width = std::max(status_width, status_word(item.status).size());
        uploaded_width = std::max(uploaded_width, human_bytes(item.uploaded).size());
    }
    out << std::left << std::setw(40) << "CID"
        << "  " << std::setw(40) << "GCID"
        << "  " << std::right << std::setw(static_cast<int>(size_width)) << "SIZE"
        << "  " << std::left << std::setw(static_cast<int>(status_width)) << "STATUS"
        << "  " << std::right << std::setw(static_cast<int>(uploaded_width)) << "UPLOADED"
        << "  ADDRESS\n";
    size_t seeds = 0, candidates = 0;
    for (const AdminQueryListItem& item : items) {
        // Other statuses count only in the total, as in "3 files: 2 seed, 1 candidate".
        seeds += item.status == AdminQueryListItem::kSeed;
        candidates += item.status == AdminQueryListItem::kCandidate;
        const std::string gcid = item_gcid(item);
        out << std::left << admin_id_hex(item.cid) << "  " << std::setw(40)
            << (gcid.empty() ? "-" : gcid) << "  " << std::right
            << std::setw(static_cast<int>(size_width)) << item.filesize << "  " << std::left
            << std::setw(static_cast<int>(status_width)) << status_word(item.status) << "  "
            << std::right << std::setw(static_cast<int>(uploaded_width))
            << human_bytes(item.uploaded) << "  "
            << (item.address.empty() ? "-" : address_url(item.address)) << "\n";
    }
    out << items.size() << (items.size() == 1 ? " file" : " files") << ": " << seeds << " seed, "
        << candidates << (candidates == 1 ? " candidate" : " candidates") << "\n";
}

void print_file_json(std::ostream& out, const std::string& command, int32_t result,
                     const std::vector<AdminQueryListItem>& items) {
    // Unlike the table, an empty list still gives a line, with files as [].
    Json files = Json::array();
    for (const AdminQueryListItem& item : items) {
        const std::string gcid = item_gcid(item);
        files.push_back({{"cid", admin_id_hex(item.cid)},
                         {"gcid", gcid.empty() ? Json(nullptr) : Json(gcid)},
                         {"size", item.filesize},
                         {"status", status_word(item.status)},
                         {"status_code", item.status},
                         {"uploaded", item.uploaded},
                         {"address", address_url(item.address)}});
    }
    out << json_line({{"command", command}, {"result", result}, {"files", files}});
}

void print_result(std::ostream& out, bool json, const std::string& command, int32_t result,
                  const std::string& message, const Json& extra) {
    if (!json) {
        out << message << "\n";
        return;
    }
    Json line = {{"command", command}, {"result", result}};
    // extra's keys are copied after command and result and may replace them; message is written
    // last, so one in extra is overwritten.
    for (const auto& [key, value] : extra.items())
        line[key] = value;
    line["message"] = message;
    out << json_line(line);
}

void print_error(std::ostream& out, std::ostream& err, bool json, const std::string& command,
                 const std::string& kind, const std::string& message) {
    // The message always goes to err; with json the same error also goes to out, with an error
    // field in place of result.
    err << "distctl: " << message << "\n";
    if (json)
        out << json_line({{"command", command}, {"error", kind}, {"message", message}});
}

}  // namespace tarn::distctl
