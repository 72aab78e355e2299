#pragma once
// Whole-file rewrites that never leave a truncated target: the content goes to a temporary file
// in the target's directory, is flushed to disk, and is renamed over the target only when
// everything was written. A crash or a full disk leaves either the old file or the new one.
//
// A writer killed before its commit leaves its temporary file, `<target>.tmp.<pid>.<n>`. Such
// a file is abandoned once no live process of this program has that pid: the start-up removes
// them from the directories it knows, and the first replacement in any other directory removes
// them there.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/UniqueFd.h"

namespace tarn {

// Streams a replacement for one file. Nothing changes at the target until commit() succeeds;
// a writer destroyed without a successful commit removes its temporary file.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // Creates the temporary file beside `path` ('\\' taken as '/'). False (errno set) when it
    // cannot be created, e.g. the directory is missing or not writable. The first call of the
    // process for a directory removes the abandoned temporary files there. A new file is made
    // with `mode` (less the umask); a replacement keeps the permissions of the regular file it
    // replaces (not those of what a link in its place leads to).
    bool open(const std::string& path, mode_t mode = 0666);
    // False once any write has failed; later writes are refused so that commit() fails too.
    bool write(const void* data, size_t len);
    bool write(const std::string& text) { return write(text.data(), text.size()); }
    // Flushes the temporary file to disk and renames it over the target. On failure the target
    // is untouched and the temporary file is gone.
    bool commit();
    // Drops the temporary file; the target is untouched.
    void abandon();

    bool is_open() const { return m_fd.valid(); }
    const std::string& temp_path() const { return m_temp; }

private:
    std::string m_path;
    std::string m_temp;
    UniqueFd m_fd;
    bool m_failed = false;
};

// Removes the abandoned temporary files of replacements from `dir`, and from every directory
// below it when `recursive` (symbolic links are not followed). A temporary file is kept while
// its pid is this process or a live process of the same program name; a pid now used by
// another program was reused, so its file is abandoned. Returns how many files went; a
// missing or unreadable directory removes nothing.
size_t remove_abandoned_temp_files(const std::string& dir, bool recursive);

// Replaces (or creates) `path` with `content` through an AtomicFileWriter.
bool write_file_atomically(const std::string& path, const std::string& content);

// Appends all of `data` to the file open on `fd` (O_APPEND), or nothing: when a write fails
// part-way, e.g. on a full disk, the file is cut back to where it ended, so that a log never
// keeps half a line that the next line would run into. False with errno set on failure.
bool append_whole(int fd, const std::string& data);

// A write to `path` failed with `err`. When the file system or the permissions refused it
// (EROFS, EACCES, EPERM: a read-only mount, a sandbox that leaves the path read-only, a
// directory of another user), logs ERROR with the path, which the operator must make writable
// (see `distnode --check-config`); other errors are left to the caller. True when it logged.
bool report_refused_write(const std::string& path, int err);

}  // namespace tarn
