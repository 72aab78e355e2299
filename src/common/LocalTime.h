#pragma once
// Time stamps in the local time zone, as the server's files and logs write them.
#include <cstdint>
#include <ctime>
#include <string>

namespace tarn {

// Local time "YYYYMMDD HH:MM:SS"; t == 0 means now.
std::string time_string(time_t t = 0);
// Local date "YYYYMMDD"; t == 0 means now.
std::string date_string(time_t t = 0);
// Today's local date "YYYYMMDD".
std::string today_string();
// Local time of day "HHMMSS"; t == 0 means now.
std::string clock_string(time_t t = 0);
// Wall clock in whole seconds times 1000: the time the rate counters take when a caller passes
// none. The server always passes its application clock's steady reading instead.
uint64_t now_ms();

}  // namespace tarn
