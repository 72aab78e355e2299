/*
 * Moves a file with rename where it can, and when source and target lie on different file systems
 * (EXDEV) copies the data and then removes the source. move_file_replace and move_file_no_replace
 * share copy_and_remove for that case. move_file_aside tests candidate names with taken and hands
 * each free one to move_file_no_replace, adding "1" after every clash. The copy path sets errno
 * itself, so callers can read the cause after a false return.
 */
#include "distserver/catalogue/MoveFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/FileInfo.h"

namespace tarn {
namespace {

// The data of `from` copied to `to` and `from` removed: the move across file systems.
bool copy_and_remove(const std::string& from, const std::string& to,
                     std::filesystem::copy_options options) {
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, options, ec)) {
        // Only EEXIST, meaning the target already exists under the no-replace options, is kept as
        // it is; any other copy error is reported as EIO.
        const int err = ec.value() == EEXIST ? EEXIST : EIO;
        // An existing target is someone else's file and must stay; after any other failure the
        // partial copy is removed.
        if (err != EEXIST)
            std::filesystem::remove(to, ec);
        errno = err;
        return false;
    }
    if (!std::filesystem::remove(from, ec)) {
        // remove returns false with no error code when the source is already gone; that case is
        // reported as ENOENT, while the copy stays in place.
        errno = ec ? ec.value() : ENOENT;
        return false;
    }
    return true;
}

bool taken(const std::string& path) {
    struct stat st;
    // lstat rather than stat, so a dangling symbolic link also counts as a taken name.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// A move refused by the file system names the directory that refused it.
void report_refused_move(const std::string& from, const std::string& to, int err) {
    const std::string to_dir = std::filesystem::path(to).parent_path().string();
    const std::string from_dir = std::filesystem::path(from).parent_path().string();
    // Blames the target directory when it is not writable (an empty parent is checked as ".");
    // otherwise it blames the source directory.
    report_refused_write(
        ::access(to_dir.empty() ? "." : to_dir.c_str(), W_OK) != 0 ? to_dir : from_dir, err);
}

bool move_file_replace(const std::string& from, const std::string& to) {
    // std::rename replaces an existing target in one step when both names are on the same file
    // system.
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV) {
        report_refused_move(from, to, errno);
        return false;
    }
    return copy_and_remove(from, to, std::filesystem::copy_options::overwrite_existing);
}

bool move_file_no_replace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the existence check and the move one step, failing with EEXIST when
    // the name is taken.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system without the flag: a second link is refused where a name exists too.
    if (errno == EINVAL) {
        // link fails with EEXIST when the name exists, so the no-replace rule holds; only EXDEV
        // falls through to the copy.
        if (::link(from.c_str(), to.c_str()) != 0)
            return errno == EXDEV && copy_and_remove(from, to, std::filesystem::copy_options::none);
        return ::unlink(from.c_str()) == 0;
    }
    if (errno != EXDEV)
        return false;
    return copy_and_remove(from, to, std::filesystem::copy_options::none);
}

std::string move_file_aside(const std::string& from, const std::string& dir,
                            const std::vector<std::string>& companions) {
    // Example: from "/in/a.rmvb", dir "/out/", companions {".xcid"}: it tries "/out/a.rmvb", then
    // "/out/a.rmvb1", then "/out/a.rmvb11", skipping any name whose companion "name.xcid" exists.
    std::string target = dir + base_name(from);
    for (;;) {
        bool clash = taken(target);
        for (size_t i = 0; i < companions.size() && !clash; ++i)
            clash = taken(target + companions[i]);
        if (!clash) {
            if (move_file_no_replace(from, target))
                return target;
            // EEXIST means a file took the name after the probe, so the next name is tried; any
            // other error ends the call with errno kept.
            if (errno != EEXIST)
                return std::string();
        }
        target += "1";
    }
}

}  // namespace tarn
