// Start-up cost of an already indexed catalogue: 10 000 seed files whose index, .xcid and
// .vodmd5 files exist, loaded by a directory scan. No file is hashed. The pieces of the
// per-file work are measured separately so that the whole can be explained.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/AppClock.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"

namespace tarn {
namespace {

constexpr int kFiles = 10000;
constexpr uint64_t kFileSize = 300000;  // two BCID blocks

// Seeded only by i and tag, so every run, and BM_CatalogueInsert, gets the same ids for file i;
// tag 1 is used for the CID and tag 2 for the GCID.
ContentId id_of(int i, uint8_t tag) {
    ContentId id{};
    std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + tag);
    for (auto& b : id)
        b = static_cast<uint8_t>(rng());
    return id;
}

// The current .xcid layout with two BCID blocks, written without the flush to disk that the
// server's own writer makes (10 000 of those would dominate the set-up).
void write_xcid(const std::string& path, const ContentId& cid, const ContentId& gcid) {
    std::string bytes;
    // Appends v least significant byte first, so each 32-bit field is little-endian whatever the
    // host's byte order.
    auto u32 = [&bytes](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    u32(FileUtil::kXcidMagic);
    u32(2);
    bytes.append(reinterpret_cast<const char*>(cid.data()), 20);
    bytes.append(reinterpret_cast<const char*>(gcid.data()), 20);
    bytes.append(40, '\x5A');
    // The size field holds 32 bits; kFileSize fits.
    u32(static_cast<uint32_t>(kFileSize));
    u32(0);
    u32(0);
    // The temporary stream writes and closes the file at the end of this statement, with no flush
    // to disk.
    std::ofstream(path, std::ios::binary) << bytes;
}

// films/dNN/fNNNNN.rmvb (100 directories of 100 files, sparse), their side files in sysfile/,
// a root distfiles.conf publishing everything. Built once per process.
struct Tree {
    std::string root;
    std::string films;
    std::string sysfile;
    std::string dyna_root;
    std::vector<std::string> paths;

    Tree() {
        // mkdtemp replaces the XXXXXX in templ and creates the directory; root copies the result
        // before templ goes out of scope.
        char templ[] = "/tmp/tarn-bench-XXXXXX";
        root = ::mkdtemp(templ);
        films = root + "/films/";
        sysfile = root + "/sysfile/";
        std::filesystem::create_directories(sysfile);
        dyna_root = root + "/distfiles.conf";
        std::ofstream(dyna_root) << "distfiles.pub.active=1\n";
        for (int i = 0; i < kFiles; ++i) {
            char rel[64];
            // i / 100 picks the directory, so 10 000 files give d00 to d99 with 100 files each;
            // for example i = 4217 gives d42/f04217.rmvb.
            std::snprintf(rel, sizeof rel, "d%02d/f%05d.rmvb", i / 100, i);
            const std::string path = films + rel;
            // Only the first file of each directory creates it, which works because files are made
            // in index order.
            if (i % 100 == 0)
                std::filesystem::create_directories(parent_dir(path));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // ftruncate extends the empty file to kFileSize without writing data, so the films are
            // sparse and cheap to set up; any failure aborts, since a partial tree would make the
            // load's count check fail.
            if (fd < 0 || ::ftruncate(fd, kFileSize) != 0)
                std::abort();
            ::close(fd);
            const ContentId cid = id_of(i, 1);
            const ContentId gcid = id_of(i, 2);
            SeedFileIndex index;
            // The hex ids match the bytes written to the .xcid file, so the index and side file
            // for file i agree.
            index.m_cid_hex = hex_encode(cid.data(), 20);
            index.m_gcid_hex = hex_encode(gcid.data(), 20);
            index.m_total_p2p40_uploaded = 1234;
            index.m_total_p2p50_uploaded = 5678;
            index.m_down_url = "http://127.0.0.1/f.rmvb?fid=x&mid=666";
            index.m_pub_first_time = 1262347200;
            index.m_pub_last_time = 1262433600;
            index.m_vod_url = "http://127.0.0.1:8000/0/" + index.m_cid_hex + "/f.rmvb";
            index.m_vod_length = 3600;
            index.m_mid = i + 1;
            std::ofstream(FileUtil::side_file_path(sysfile, path, ".idx")) << index.text();
            write_xcid(FileUtil::side_file_path(sysfile, path, ".xcid"), cid, gcid);
            // The .vodmd5 side file is only created, left empty.
            std::ofstream(FileUtil::side_file_path(sysfile, path, ".vodmd5"));
            paths.push_back(path);
        }
    }
    // Runs at process exit, since the tree is a function-local static; the error_code overload
    // keeps a failed removal from throwing.
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Built on the first call and shared by every benchmark, so the 10 000 files are made only once
// per process.
Tree& tree() {
    static Tree t;
    return t;
}

std::shared_ptr<CatalogueSettings> settings_for(DynamicConfiguration* dyna) {
    // Static so the pointer stored in the settings stays valid after this function returns.
    static const AppClock clock;
    auto s = std::make_shared<CatalogueSettings>();
    s->clock = &clock;
    s->system_file_path = tree().sysfile;
    // May be nullptr, as BM_CatalogueInsert passes.
    s->dyna_conf = dyna;
    return s;
}

void BM_LoadIndexedCatalogue(benchmark::State& state) {
    Tree& t = tree();
    size_t heap_per_record = 0;
    for (auto _ : state) {
        // A fresh configuration each iteration, so contexts added by the previous load do not
        // carry over.
        DynamicConfiguration dyna(t.dyna_root);
        auto settings = settings_for(&dyna);
        scanstat progress;
        SeedFileListLoader loader(settings, progress);
        // Held by unique_ptr so the list alone can be released while timing is paused.
        auto seeds = std::make_unique<SeedFileList>(settings);
        SeedFileList candidates(settings);
        loader.load_dir_seedfiles(t.films, "", *seeds, candidates, true, false);
        // The directory scan must find all kFiles files; fewer means the tree or the loader
        // skipped some.
        if (seeds->size() != kFiles)
            state.SkipWithError("not every file was loaded");
        state.PauseTiming();
        // Heap held by the catalogue alone: the loader's dynamic-configuration contexts go
        // with it, so measure what releasing the list gives back.
        const size_t with_list = mallinfo2().uordblks;
        seeds.reset();
        heap_per_record = (with_list - mallinfo2().uordblks) / kFiles;
        state.ResumeTiming();
    }
    state.counters["files"] = kFiles;
    // An iteration-invariant rate of kFiles per second, inverted to seconds per file, which the
    // report prints with a micro prefix.
    state.counters["us_per_file"] = benchmark::Counter(
        kFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::OneK::kIs1000);
    state.counters["heap_bytes_per_record"] = static_cast<double>(heap_per_record);
    state.counters["sizeof_SeedFileInfo"] = sizeof(SeedFileInfo);
}

// The pieces, each over the same 10 000 files.

void BM_DirectoryScanPass(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        size_t n = 0;
        // One pass over the same 100 directories the tree made.
        for (int d = 0; d < kFiles / 100; ++d) {
            char dir[16];
            std::snprintf(dir, sizeof dir, "d%02d/", d);
            const std::string path = t.films + dir;
            DIR* h = ::opendir(path.c_str());
            while (dirent* e = ::readdir(h)) {
                struct stat st;
                // readdir also returns . and ..; S_ISREG drops them, so n ends at kFiles.
                if (::stat((path + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
                    ++n;
            }
            ::closedir(h);
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_IndexFileRead(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        for (const std::string& p : t.paths) {
            SeedFileIndex index;
            // DoNotOptimize keeps the parse from being dropped, as its result is otherwise unused.
            benchmark::DoNotOptimize(
                index.find(FileUtil::side_file_path(t.sysfile, p, ".idx"), false));
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_XcidRead(benchmark::State& state) {
    Tree& t = tree();
    uint8_t cid[20], gcid[20];
    uint64_t size = 0;
    for (auto _ : state) {
        for (const std::string& p : t.paths) {
            // The buffers are reused for every file and the result is ignored; only the read's
            // cost counts.
            FileUtil::read_xcid_info(FileUtil::side_file_path(t.sysfile, p, ".xcid"), cid, 20, gcid,
                                     20, &size);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_PublishingSettings(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state) {
        DynamicConfiguration dyna(t.dyna_root);
        for (const std::string& p : t.paths) {
            // Each path is added before its four lookups, so the cost covers registration as well
            // as the gets.
            dyna.add(p, true);
            benchmark::DoNotOptimize(dyna.get_int(p, "distfiles.pub.active", -1));
            benchmark::DoNotOptimize(dyna.get_string(p, "distfiles.pub.starttime", "0000"));
            benchmark::DoNotOptimize(dyna.get_string(p, "distfiles.pub.stoptime", "0000"));
            benchmark::DoNotOptimize(dyna.get_int(p, "distfiles.pub.priority", 0));
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_CatalogueInsert(benchmark::State& state) {
    // No dynamic configuration: this measures insertion only.
    auto settings = settings_for(nullptr);
    std::vector<int> order(kFiles);
    for (int i = 0; i < kFiles; ++i)
        order[i] = i;
    // A fixed seed gives the same unsorted insertion order on every run.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<ContentId> cids, gcids;
    for (int i = 0; i < kFiles; ++i) {
        cids.push_back(id_of(i, 1));
        gcids.push_back(id_of(i, 2));
    }
    for (auto _ : state) {
        // A new list each iteration; its destruction at the end of the iteration is timed too.
        SeedFileList list(settings);
        for (int i : order) {
            list.add_seedfile(
                std::make_unique<SeedFileInfo>("666", tree().paths[i], kFileSize, cids[i].data(),
                                               gcids[i].data(), false, settings),
                false);
        }
        benchmark::DoNotOptimize(list.size());
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// Three fixed iterations, since each one loads the whole catalogue from disk.
BENCHMARK(BM_LoadIndexedCatalogue)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DirectoryScanPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexFileRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XcidRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishingSettings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueInsert)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
    // Only warnings and above reach the console during the runs.
    tarn::init_console_logging(log4cplus::WARN_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
