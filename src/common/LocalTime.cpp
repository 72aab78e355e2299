/*
 * Formats time_t values in local time with localtime_r, which fills the caller's struct tm; a
 * failed conversion yields an empty string.
 */
#include "common/LocalTime.h"

#include <cstdio>

namespace tarn {

namespace {

bool local_tm(time_t t, struct tm& out) {
    // Zero stands for now, so the epoch itself cannot be formatted through these functions.
    if (t == 0)
        t = std::time(nullptr);
    return localtime_r(&t, &out) != nullptr;
}

}  // namespace

std::string time_string(time_t t) {
    struct tm tm;
    if (!local_tm(t, tm))
        return std::string();
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions.
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string date_string(time_t t) {
    struct tm tm;
    if (!local_tm(t, tm))
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

std::string today_string() {
    return date_string(0);
}

std::string clock_string(time_t t) {
    struct tm tm;
    if (!local_tm(t, tm))
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

uint64_t now_ms() {
    // Resolution is whole seconds only, so every value is a multiple of 1000.
    return static_cast<uint64_t>(std::time(nullptr)) * 1000;
}

}  // namespace tarn
