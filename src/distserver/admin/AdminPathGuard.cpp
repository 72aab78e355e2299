/*
 * Keeps paths that arrive in admin commands inside the configured roots. resolve() makes a path
 * absolute, lets realpath() settle the longest leading part that exists (links and ".." included)
 * and settles the missing tail by name. allows() refuses control bytes, then tests the result
 * against each root, resolved the same way at every call. allows_file() also refuses the roots
 * themselves, a trailing separator and directories. The root list is the only state.
 */
#include "distserver/admin/AdminPathGuard.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tarn {

namespace {

// Splits on '/' and drops empty pieces, so "//a///b/" gives {"a","b"}; `start <= size` lets a
// final piece without a slash be taken.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Applies "." and ".." to an absolute path by name; only used for parts that do not exist.
std::string normalize_by_name(const std::vector<std::string>& parts) {
    std::vector<std::string> kept;
    for (const std::string& part : parts) {
        if (part == ".")
            continue;
        // A ".." at the top stays at the top, as the kernel does: "/../x" gives "/x".
        if (part == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (const std::string& part : kept)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// The byte after the prefix must be '/', so "/data2" is not inside "/data". "/" is taken apart
// because root + '/' would be "//".
bool inside(const std::string& path, const std::string& root) {
    if (root == "/")
        return true;
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            path[root.size()] == '/');
}

}  // namespace

AdminPathGuard::AdminPathGuard(std::vector<std::string> roots) : m_roots(std::move(roots)) {
    // An empty root resolves to nothing and could never match, so it is left out of roots().
    m_roots.erase(std::remove_if(m_roots.begin(), m_roots.end(),
                                 [](const std::string& r) { return r.empty(); }),
                  m_roots.end());
}

std::string AdminPathGuard::resolve(const std::string& path) {
    if (path.empty())
        return std::string();
    std::string absolute = path;
    // Backslashes count as separators, so "a\b" names the same place as "a/b".
    std::replace(absolute.begin(), absolute.end(), '\\', '/');
    if (absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return std::string();
        absolute = std::string(cwd) + "/" + absolute;
    }
    // The longest leading part that exists is resolved by the file system (links included);
    // what follows it does not exist, so it cannot hold a link and is resolved by name.
    const std::vector<std::string> parts = components(absolute);
    // `keep` runs from parts.size() down to 0, longest prefix first. Example: for
    // "/srv/seed/new/f.bin" where "new" does not exist, realpath() fails with 4 and 3 parts and
    // succeeds with 2, giving the real "/srv/seed" plus {"new","f.bin"}.
    for (size_t keep = parts.size() + 1; keep-- > 0;) {
        // realpath() applies ".." after following the links before it, as the kernel does.
        std::string head;
        for (size_t i = 0; i < keep; ++i)
            head += "/" + parts[i];
        if (head.empty())
            head = "/";
        char real[PATH_MAX];
        if (::realpath(head.c_str(), real) == nullptr)
            continue;
        std::vector<std::string> rest = components(real);
        rest.insert(rest.end(), parts.begin() + keep, parts.end());
        return normalize_by_name(rest);
    }
    // Reached only when even "/" cannot be resolved.
    return std::string();
}

int64_t AdminPathGuard::control_byte_at(const std::string& path) {
    for (size_t i = 0; i < path.size(); ++i) {
        const auto byte = static_cast<unsigned char>(path[i]);
        if (byte < 0x20 || byte == 0x7F)
            return static_cast<int64_t>(i);
    }
    return -1;
}

bool AdminPathGuard::allows(const std::string& path, std::string* resolved) const {
    if (control_byte_at(path) >= 0)
        return false;
    const std::string real = resolve(path);
    if (real.empty())
        return false;
    for (const std::string& root : m_roots) {
        // Roots are resolved at every check, so a relative root follows the current directory and
        // a root that is a link is compared through its target.
        const std::string real_root = resolve(root);
        if (!real_root.empty() && inside(real, real_root)) {
            if (resolved != nullptr)
                *resolved = real;
            return true;
        }
    }
    return false;
}

bool AdminPathGuard::allows_file(const std::string& path, std::string* resolved) const {
    // Tested on the raw path because resolving it drops a trailing separator.
    if (path.empty() || path.back() == '/' || path.back() == '\\')
        return false;
    std::string real;
    if (!allows(path, &real))
        return false;
    for (const std::string& root : m_roots) {
        if (resolve(root) == real)
            return false;
    }
    struct stat st;
    // stat() follows links, so a link to a directory is refused too; a path that does not exist
    // passes.
    if (::stat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return false;
    if (resolved != nullptr)
        *resolved = real;
    return true;
}

}  // namespace tarn
