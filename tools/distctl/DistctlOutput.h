#pragma once
// What distctl prints: the file table, JSON for scripts, and one-line results and errors.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admincommand/AdminCmdQueryListResp.h"

namespace tarn::distctl {

// "seed", "candidate", "unknown", "on-disk", or "status N" for a code this client does not know.
std::string status_word(uint8_t status);
// "512 B", "4.9 KiB", "1.5 GiB".
std::string human_bytes(uint64_t bytes);

// Objects keep their keys in the order they were set, so "command" always comes first.
using Json = nlohmann::ordered_json;
// One line of JSON. Text that is not valid UTF-8 (a path is any bytes) has each invalid byte
// replaced by U+FFFD, so the line is always valid JSON.
std::string json_line(const Json& value);

// Where the query of a file's download address begins (its "?fid="), or npos. The server
// writes the file's name into the address as it is, so a '?' may come earlier.
size_t address_query(const std::string& address);
// The address as a valid URL: the file's name percent-encoded (spaces, '%', '#', '?' and
// non-ASCII bytes included; UTF-8 stays UTF-8 once decoded), and any byte outside printable
// ASCII elsewhere.
std::string address_url(const std::string& address);

// The GCID (40 hex digits) carried in the fid parameter of a file's download address, which
// holds CID, size and GCID. False when there is none or it belongs to another file.
bool gcid_from_address(const std::string& address, const std::string& cid_hex, uint64_t size,
                       std::string& gcid_hex);

// The GCID of a listed file as its address carries it, or empty.
std::string item_gcid(const AdminQueryListItem& item);

// Text: a table with CID, GCID, SIZE, STATUS, UPLOADED and ADDRESS, then a count line.
void print_file_table(std::ostream& out, const std::vector<AdminQueryListItem>& items);
// {"command":..,"result":..,"files":[{"cid","gcid","size","status","status_code","uploaded",
// "address"}]}; gcid is null when the address does not carry it.
void print_file_json(std::ostream& out, const std::string& command, int32_t result,
                     const std::vector<AdminQueryListItem>& items);

// A finished command: the message as a line, or {"command","result",<extra>...,"message"}.
void print_result(std::ostream& out, bool json, const std::string& command, int32_t result,
                  const std::string& message, const Json& extra = Json::object());
// A failure: "distctl: <message>" on `err`, and with JSON also {"command","error","message"} on
// `out` so that a script reading standard output sees it. `kind` is one word: usage, refused,
// closed, timed-out, unreachable, invalid-answer, failed, not-found, input.
void print_error(std::ostream& out, std::ostream& err, bool json, const std::string& command,
                 const std::string& kind, const std::string& message);

}  // namespace tarn::distctl
