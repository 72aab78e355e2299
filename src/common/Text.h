#pragma once
// Text helpers: trimming, hex, suffixes, splitting, byte counts for people.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

// The text without leading and trailing spaces, tabs, CRs and LFs.
std::string trim(const std::string& s);

// Uppercase hex, two digits per byte; "" for no input.
std::string hex_encode(const void* data, size_t len);
std::string hex_encode(const std::string& bytes);

// Decodes an even-length string. Digits are 0-9 and letters of either case, a letter counting as
// its base-36 value (stored identifiers have always been read that leniently); any other
// character, or an odd length, fails and leaves the output untouched.
bool hex_decode(const std::string& hex, std::string& out);
// As above into a caller's buffer, which must hold hex.size() / 2 bytes.
bool hex_decode(const std::string& hex, uint8_t* out, size_t out_size);

bool ends_with(const std::string& s, const std::string& suffix);
bool ends_with_nocase(const std::string& s, const std::string& suffix);

// Pieces between occurrences of `sep`; empty pieces between adjacent separators are kept, a
// trailing empty piece is not. "a;;b;" -> {"a", "", "b"}. An empty `sep` gives the whole string.
std::vector<std::string> split(const std::string& s, const std::string& sep);
// Non-empty runs of characters not in `delims` (the strtok rules, without strtok's hidden state,
// so it is safe on any thread).
std::vector<std::string> tokenize(const std::string& s, const std::string& delims);

// Byte count for people: "102399", "100K", "100M", "100G".
std::string size_string(uint64_t bytes);

}  // namespace tarn
