/*
 * Creates parent directories and an empty file, sets its length with ftruncate so unwritten bytes
 * read as zeros, then writes the marker at offset 0.
 */
#include "support/CatalogueTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/UniqueFd.h"

namespace tarn::test {

std::string make_sparse_file(const std::string& path, uint64_t size, const std::string& marker) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    // Any failure throws std::runtime_error naming the path; an empty marker writes zero bytes and
    // passes.
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
        ::pwrite(fd.get(), marker.data(), marker.size(), 0) !=
            static_cast<ssize_t>(marker.size())) {
        throw std::runtime_error("cannot create " + path);
    }
    return path;
}

}  // namespace tarn::test
