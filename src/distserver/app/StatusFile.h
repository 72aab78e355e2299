#pragma once
// The dated status files under ../stat/ grow by one record per dump, yet a crash or a full disk
// in the middle of a dump must leave the previous file, not a torn one. A dump therefore writes
// the old content and the new record into a temporary file beside the target and renames it
// over the target.
#include <cstdint>
#include <string>

namespace tarn {

struct StatusFileResult {
    enum Stage { kDone, kOpenFailed, kWriteFailed };
    Stage stage = kDone;
    int error = 0;  // errno of the failing call
    bool ok() const { return stage == kDone; }
};

// Files up to this size are rewritten whole on each append. Copying a larger day's file (the
// per-file session statistics of a busy server reach hundreds of MiB) every dump would cost
// more than it protects: those get the text in one append, and a short write (full disk) is
// cut back to the previous size, which leaves the same previous file.
constexpr uint64_t kStatusRewriteLimit = 1 << 20;

// Appends `text` to `path` (created when missing), leaving either the previous file or the
// previous file with all of `text`. An existing file that cannot be read counts as an open
// failure and is left alone: its history is never dropped.
StatusFileResult append_status_file(const std::string& path, const std::string& text);

// Replaces `path` with `text` whole.
StatusFileResult replace_status_file(const std::string& path, const std::string& text);

}  // namespace tarn
