// Cost of the look at a seed file's path that every REQUEST makes before it is answered
// (`SeedFileInfo::open_file`): one `stat` and the comparison with the identity the file had
// when it was identified, so that a file replaced under the same name is not served under the
// old identifiers. Measured on a film in a seed directory, the path as deep as a typical
// installation's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Logging.h"
#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {
namespace {

// A 32 MiB film under <tmp>/seed-check.XXXXXX/data/films/, removed at the end.
struct Film {
    std::string root;
    std::string path;

    Film() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/seed-check.XXXXXX";
        root = ::mkdtemp(templ.data());
        std::filesystem::create_directories(root + "/data/films");
        path = root + "/data/films/film32.rmvb";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string block(1 << 20, 'f');
        for (int i = 0; i < 32; ++i) {
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        ::close(fd);
    }
    ~Film() { std::filesystem::remove_all(root); }
};

void BM_ReplacedFileCheck(benchmark::State& state) {
    static const Film film;
    const FileIdentity identified = FileIdentity::of(film.path);
    for (auto _ : state) {
        const bool changed = FileIdentity::of(film.path) != identified;
        benchmark::DoNotOptimize(changed);
    }
}

}  // namespace
}  // namespace tarn

BENCHMARK(tarn::BM_ReplacedFileCheck);

int main(int argc, char** argv) {
    tarn::init_console_logging(log4cplus::WARN_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
