#pragma once
// File attributes, reads at an offset, and the pieces of a path.
//
// Paths use '/' as the separator; a '\\' in an incoming path is taken as '/'.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {

// Last modification, whole seconds since 1970 (UTC); 0 when the file is missing.
int64_t file_mtime(const std::string& path);
// Size in bytes; 0 for a missing path or a directory.
uint64_t file_size(const std::string& path);
// Size of an open file; 0 when fd is not a readable regular file.
uint64_t file_size(int fd);
// Reads up to n bytes at an offset, stopping early only at the end of the file (EINTR retried).
// Returns the byte count, or -1 with errno set.
ssize_t pread_full(int fd, uint64_t offset, void* buf, size_t n);
// An existing path that is not a directory.
bool file_exists(const std::string& path);
// file_exists and, with nonempty, a size above zero; without it, a size of zero.
bool file_exists(const std::string& path, bool nonempty);
bool dir_exists(const std::string& path);

// "a/b/c/" -> "a/b/", "a/b/c" -> "a/b/": one trailing separator is dropped, then everything after
// the last separator. "/" when the path has no separator.
std::string parent_dir(const std::string& path);
// The part after the last separator; the whole path when there is none.
std::string base_name(const std::string& path);

}  // namespace tarn
