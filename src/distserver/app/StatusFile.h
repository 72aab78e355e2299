#pragma once
// The dated status files under ../stat/ grow by one record per dump, yet a crash or a full disk
// in the middle of a dump must leave the previous file, not a torn one. Each dump therefore
// writes the old content and the new record into a temporary file beside the target and renames
// it over the target.
#include <string>

namespace tarn {

struct StatusFileResult {
    enum Stage { kDone, kOpenFailed, kWriteFailed };
    Stage stage = kDone;
    int error = 0;  // errno of the failing call
    bool ok() const { return stage == kDone; }
};

// Appends `text` to `path` (created when missing) by replacing the file whole. An existing file
// that cannot be read counts as an open failure and is left alone: its history is never dropped.
StatusFileResult append_status_file(const std::string& path, const std::string& text);

// Replaces `path` with `text` whole.
StatusFileResult replace_status_file(const std::string& path, const std::string& text);

}  // namespace tarn
