// A seeded random walk over a seed file's life (docs/FILE_LIFE.md): files appear, grow, shrink,
// are renamed and removed; passes, restarts and kills; publish, unpublish, delete and status on
// the admin port. A plain model kept here is the oracle: after every step the admin port's
// lists, what a peer is served and what is on disk must be what the model says.
//
// SEED=n replays a walk, STEPS=n runs a longer one; the seed is printed first.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCmdPubDelFile.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "admincommand/AdminCmdStorageDelFile.h"
#include "admincommand/AdminCmdStorageFileResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/Text.h"
#include "distpeer/PeerDownload.h"
#include "distserver/admin/AdminCommandHandler.h"
#include "distserver/admin/PartFileCollector.h"
#include "distserver/catalogue/FileUtil.h"
#include "monitorcommand/MonitorClient.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/OperatedNode.h"
#include "support/RuntimeTree.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
using test::count_of;
using test::exchange;
using test::read_whole_file;
using test::result_of;

// Smallest size the model lets a load catalogue; a published file below it is expected to be
// refused, and shrinks can cross below it.
constexpr uint64_t kMinSeedSize = 262144;
// About three films' worth, so that cleaning has something to choose when more are served.
constexpr int kCleanThresholdMb = 1;
// Bounds each wait on the node: its start, the end of a pass and a cross-file-system publish
// reaching the catalogue.
const auto kDeadline = seconds(60);
// Printed by each of the two merges (seeds, candidates) of a pass.
constexpr const char* kMergeDone = "after synchronize seedfile list, ";
// Printed when a peer's request for a file out of service is held.
constexpr const char* kRequestHeld = "] timeout = ";

// One content the walk wrote, identified as the catalogue identifies it.
struct Blob {
    // The content itself; cid and gcid are computed from it by identified() and stay zero until
    // then.
    std::string bytes;
    uint8_t cid[20] = {};
    uint8_t gcid[20] = {};
    uint64_t size() const { return bytes.size(); }
    // Key of seeds, candidates and chosen: the size in decimal, a dash, then the 40 hex digits of
    // the cid, so a 262144-byte blob's key starts "262144-"; different sizes always give different
    // keys.
    std::string key() const { return std::to_string(bytes.size()) + "-" + hex_encode(cid, 20); }
};
using BlobPtr = std::shared_ptr<const Blob>;

// The report of a download that ended complete at `path` with the blob's bytes.
AdminCmdReportPartFile delivered(const std::string& path, const Blob& blob) {
    // Built with the ended state and the complete ratio, so the admin port treats it as a finished
    // download to collect from path.
    AdminCmdReportPartFile r;
    r.m_stat = AdminCmdReportPartFile::kEnded;
    r.m_down_ratio = AdminCmdReportPartFile::kCompleteRatio;
    r.m_filepath = path;
    r.m_filesize = blob.size();
    std::memcpy(r.m_cid, blob.cid, 20);
    std::memcpy(r.m_gcid, blob.gcid, 20);
    return r;
}

// in_service turns false when cleaning chose the content; load() rebuilds every Entry with it true
// and then takes the chosen ones out again.
struct Entry {
    std::string path;
    BlobPtr blob;
    bool in_service = true;
};

// What the server should hold and what should be on disk.
struct Model {
    std::map<std::string, BlobPtr> disk;      // every file the walk made, by path
    std::map<std::string, Entry> seeds;       // by Blob::key
    std::map<std::string, Entry> candidates;  // by Blob::key
    // load() skips these paths; reinstate() and a publish across file systems take a path out
    // again.
    std::set<std::string> withdrawn;          // paths whose index holds a withdrawal
    std::set<std::string> indexed;            // paths that have an index file
    std::set<std::string> past_window;        // paths whose settings file ends their service time
    std::vector<BlobPtr> blobs;               // every content ever made, for the negative checks
    std::vector<std::string> clean_list;      // del_cidinfo.dat as the server should leave it
    std::set<std::string> chosen;             // the keys cleaning chose (in del_file.dat)
    // check_downloads() accepts a refusal for these paths; load() empties the set.
    std::set<std::string> touched;            // paths whose times changed since the last load
};

// Drawn from the seed in SetUp; only toggle_cleaning changes a flag after that, and config()
// writes all three into the node's settings.
struct WalkConfig {
    bool recursive = true;
    bool collect_on_shm = true;
    bool cleaning = false;
};

// The file name a QUERYLIST address carries: "http://host/NAME?fid=...".
std::string name_in_address(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    const size_t query = url.find('?');
    if (slash == std::string::npos || query == std::string::npos || query < slash)
        return url;
    return url.substr(slash + 1, query - slash - 1);
}

// The size, the dash and the first 8 hex digits of the cid, enough to tell contents apart in
// messages.
std::string short_key(const std::string& key) {
    return key.substr(0, key.find('-') + 9);
}

// Creates or truncates the file and writes it with one write call; false when the open fails or
// fewer bytes than asked were written.
bool write_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

class FileLifeWalk : public test::DistnodeRunTest {
protected:
    void SetUp() override {
        test::DistnodeRunTest::SetUp();
        if (IsSkipped())
            return;
        // Without SEED the seed mixes 32 random bits with the pid shifted into the upper half, so
        // runs started at once differ; the seed is printed and recorded so the same walk can be
        // replayed.
        const char* seed_text = std::getenv("SEED");
        m_seed = seed_text != nullptr
                     ? std::strtoull(seed_text, nullptr, 10)
                     : std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32);
        const char* steps_text = std::getenv("STEPS");
        m_steps = steps_text != nullptr ? std::strtoul(steps_text, nullptr, 10) : 200;
        // The generator is seeded before the three configuration flags are drawn, so a replayed
        // SEED also replays the configuration.
        m_random.seed(m_seed);
        choose_events();
        m_config.recursive = pick(2) == 0;
        m_config.collect_on_shm = pick(2) == 0;
        m_config.cleaning = pick(2) == 0;
        std::cout << "file life walk: SEED=" << m_seed << " STEPS=" << m_steps
                  << (m_config.recursive ? ", recursive" : ", not recursive")
                  << (m_config.collect_on_shm ? ", collect directory in /dev/shm"
                                              : ", collect directory beside the films")
                  << (m_config.cleaning ? ", cleaning" : ", no cleaning") << std::endl;
        RecordProperty("seed", std::to_string(m_seed));

        // The scratch directory is named by pid and seed so concurrent walks do not share it;
        // incoming always lives there, and pub does when collect_on_shm is set, which makes some
        // publishes cross file systems.
        m_shm = "/dev/shm/tarn-walk-" + std::to_string(::getpid()) + "-" + std::to_string(m_seed);
        fs::create_directories(m_shm + "/incoming");
        m_films = m_run->tree().path("films/");
        m_sub = m_films + "sub/";
        m_incoming = m_shm + "/incoming/";
        m_pub = m_config.collect_on_shm ? m_shm + "/pub/" : m_run->tree().path("pub/");
        m_repeat = m_run->tree().path("repeat/");
        for (const std::string& dir : {m_sub, m_pub, m_repeat})
            fs::create_directories(dir);
    }

    // m_run is null when SetUp skipped; the /dev/shm directory lies outside the run's tree, so it
    // is removed here, ignoring errors.
    void TearDown() override {
        if (m_run)
            m_run->stop();
        std::error_code ec;
        if (!m_shm.empty())
            fs::remove_all(m_shm, ec);
    }

    // Uniform in [0, n-1]; n must be at least 1, which is why callers check for empty containers
    // first.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }
    template <typename C>
    auto pick_of(const C& c) {
        // Returns an iterator to a uniformly chosen element by stepping from begin; the container
        // must not be empty.
        auto it = c.begin();
        std::advance(it, pick(c.size()));
        return it;
    }

    // films and incoming are the loaded directories and pub the collect directory; the one-hour
    // minimum lifetime for cleaning matches the one-hour age clean() asks of a file, and the size
    // threshold is kCleanThresholdMb.
    std::string config() const {
        return "distserver.seedfile.index.sync.interval.seconds=3600\n"
               "distserver.seedfile.dir.list=" +
               m_films + ";" + m_incoming +
               "\n"
               "distserver.seedfile.dir.load.recursive=" +
               (m_config.recursive ? "1" : "0") +
               "\n"
               "distserver.seedfile.collect.pub.dir.list=" +
               m_pub + "\ndistserver.repeat.file.dir=" + m_repeat +
               "\ndistserver.clean.files.enabled=" + (m_config.cleaning ? "1" : "0") +
               "\ndistserver.clean.files.size.threshold.mb=" + std::to_string(kCleanThresholdMb) +
               "\ndistserver.clean.files.ttl.min.hours=1\n";
    }

    // --- the program ---------------------------------------------------------------------

    bool start() {
        // m_merges counts kMergeDone lines in the current node's output, so a new node starts it
        // again from zero.
        std::string why;
        if (!m_run->start(config(), why)) {
            m_failure = "the node did not start: " + why;
            return false;
        }
        m_merges = 0;
        return true;
    }

    bool pass() {
        MonitorClient client;
        uint16_t result = 0xFFFF;
        // result starts at 0xFFFF so that a reply which never sets it cannot pass as success.
        if (!client.connect(test::kRunMonitorPort) || !client.scan_dir({}, result) || result != 0) {
            m_failure = "the scan request failed: " + client.error();
            return false;
        }
        // Each pass prints kMergeDone twice, once per merge; the loop polls every 20 ms until the
        // output holds that many in total, so the pass counts as ended only when both merges of
        // this request are seen.
        m_merges += 2;
        const auto until = steady_clock::now() + kDeadline;
        while (count_of(m_run->node().stdout_text(), kMergeDone) < m_merges) {
            if (steady_clock::now() > until) {
                m_failure = "the pass did not end";
                return false;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return true;
    }

    // --- the model's own rules -------------------------------------------------------------

    BlobPtr make_blob(uint64_t size) {
        auto blob = std::make_shared<Blob>();
        blob->bytes = test::patterned_content(size, static_cast<uint32_t>(m_random()));
        return identified(blob);
    }

    // Writes the bytes to a scratch file for FileUtil's sums, then deletes it; len is set to 20
    // again before the second call because it is passed by pointer. Every identified blob joins
    // m_model.blobs, which the negative checks draw from.
    BlobPtr identified(std::shared_ptr<Blob> blob) {
        const std::string scratch = m_run->tree().path("scratch");
        write_file(scratch, blob->bytes);
        uint32_t len = 20, blocks = 0;
        EXPECT_EQ(0, FileUtil::calc_cid(scratch, blob->cid, &len));
        len = 20;
        EXPECT_EQ(0, FileUtil::calc_gcid(scratch, blob->gcid, &len, &blocks));
        ::unlink(scratch.c_str());
        m_model.blobs.push_back(blob);
        return blob;
    }

    // A size no other content has had, so that no two files are ever one content.
    uint64_t fresh_size(uint64_t low, uint64_t high) {
        // Draws from [low, high) until a size not used before turns up and records it in m_sizes;
        // since the size is part of the key, no two made contents share a key. The range must
        // still hold an unused size, or the loop does not end.
        for (;;) {
            const uint64_t size = low + pick(high - low);
            if (m_sizes.insert(size).second)
                return size;
        }
    }

    // Compares the directory part with its trailing slash, so a file in sub counts only when loads
    // are recursive; pub counts as loaded too.
    bool scanned(const std::string& path) const {
        const std::string dir = path.substr(0, path.rfind('/') + 1);
        return dir == m_films || dir == m_incoming || dir == m_pub ||
               (dir == m_sub && m_config.recursive);
    }

    // What a directory load makes of the disk: the catalogue after a start or a pass.
    void load() {
        // Each disk file a load would take becomes a seed, or a candidate when its service window
        // has ended; files in unloaded directories, below kMinSeedSize or withdrawn are left out.
        // Every loaded path is marked indexed.
        std::map<std::string, Entry> seeds, candidates;
        for (const auto& [path, blob] : m_model.disk) {
            if (!scanned(path) || blob->size() < kMinSeedSize || m_model.withdrawn.count(path))
                continue;
            Entry e{path, blob};
            (m_model.past_window.count(path) ? candidates : seeds)[blob->key()] = e;
            m_model.indexed.insert(path);
        }
        m_model.seeds = std::move(seeds);
        m_model.candidates = std::move(candidates);
        // A load reads the files afresh, so changes made before it no longer count as touched.
        m_model.touched.clear();
        // What cleaning chose stays out of service while cleaning is on.
        if (m_config.cleaning) {
            for (const std::string& key : m_model.chosen) {
                const auto it = m_model.seeds.find(key);
                if (it != m_model.seeds.end())
                    it->second.in_service = false;
            }
        }
    }

    // A pass's cleaning: the excess over the threshold, covered by the listed files in the
    // list's order that are in service and were last written long enough ago.
    void clean() {
        // Sums only contents in service. Nothing happens with cleaning off, below the 1048576-byte
        // threshold, or with nothing listed.
        uint64_t total = 0;
        for (const auto& [key, e] : m_model.seeds)
            if (e.in_service)
                total += e.blob->size();
        const uint64_t threshold = uint64_t{kCleanThresholdMb} * 1048576;
        if (!m_config.cleaning || total < threshold || m_model.clean_list.empty())
            return;
        // Example: 1300000 bytes in service give an excess of 251424; an old listed file of 300000
        // bytes is chosen, picked reaches 300000, and every later line is kept.
        const uint64_t excess = total - threshold;
        const time_t oldest = ::time(nullptr) - 3600;
        uint64_t picked = 0;
        std::vector<std::string> kept;
        for (const std::string& line : m_model.clean_list) {
            const size_t dash = line.find('-');
            // List lines are cid-size and keys are size-cid, so the two halves swap around the
            // dash.
            const std::string key = line.substr(dash + 1) + "-" + line.substr(0, dash);
            const auto it = m_model.seeds.find(key);
            // Lines for contents not served, and all lines once the excess is covered, stay
            // listed; a listed content already out of service is dropped from the list.
            if (it == m_model.seeds.end() || picked >= excess) {
                kept.push_back(line);
                continue;
            }
            if (!it->second.in_service)
                continue;
            struct stat st {};
            ::stat(it->second.path.c_str(), &st);
            // Only a file last written over an hour ago, matching the configured minimum lifetime,
            // is chosen; a newer one stays listed for a later pass.
            if (st.st_mtime < oldest) {
                picked += it->second.blob->size();
                it->second.in_service = false;
                m_model.chosen.insert(key);
            } else {
                kept.push_back(line);
            }
        }
        m_model.clean_list = std::move(kept);
    }

    // Any content the walk made, or a new one the server never saw.
    BlobPtr any_blob() {
        // One time in eight, or when nothing was made yet, a new content the server was never told
        // of.
        if (m_model.blobs.empty() || pick(8) == 0)
            return make_blob(fresh_size(kMinSeedSize, kMinSeedSize + 300000));
        return *pick_of(m_model.blobs);
    }

    std::string free_name(const std::string& dir) {
        // Tries twelve random picks among six names and gives up with an empty string; a name is
        // free only when neither the model nor the disk has it.
        static const char* const kNames[] = {"a.rmvb", "b.rmvb", "c.wmv", "d.rm", "e.bin", "f.bin"};
        for (int tries = 0; tries < 12; ++tries) {
            const std::string path = dir + kNames[pick(6)];
            if (!m_model.disk.count(path) && !fs::exists(path))
                return path;
        }
        return std::string();
    }

    std::string seed_dir() {
        // pub is never drawn here; files reach it only through publish and renames within it.
        switch (pick(3)) {
            case 0:
                return m_films;
            case 1:
                return m_sub;
            default:
                return m_incoming;
        }
    }

    // --- events ------------------------------------------------------------------------------

    std::string appear() {
        // A new content of a size from kMinSeedSize up to 300000 bytes above, in a loaded
        // directory; the model's catalogue learns of it only at the next load.
        const std::string path = free_name(seed_dir());
        if (path.empty())
            return "appear: no free name";
        BlobPtr blob = make_blob(fresh_size(kMinSeedSize, kMinSeedSize + 300000));
        EXPECT_TRUE(write_file(path, blob->bytes));
        m_model.disk[path] = blob;
        return "appear " + path + " " + short_key(blob->key());
    }

    std::string resize(bool grow) {
        if (m_model.disk.empty())
            return "resize: nothing on disk";
        const auto it = pick_of(m_model.disk);
        const std::string path = it->first;
        const uint64_t old_size = it->second->size();
        // A grow adds 1 to 99999 bytes. A shrink of a file under kMinSeedSize + 50000 draws from
        // half its size upward, otherwise from 20000 below kMinSeedSize; so 300000 bytes shrink
        // into [150000, 300000) and 400000 into [242144, 400000), either possibly below seed size.
        const uint64_t size =
            grow ? fresh_size(old_size + 1, old_size + 100000)
                 : fresh_size(old_size < kMinSeedSize + 50000 ? old_size / 2 : kMinSeedSize - 20000,
                              old_size);
        auto blob = std::make_shared<Blob>();
        // The new content keeps the old bytes up to the new size, and a grow appends fresh
        // patterned bytes, so the blob can be identified before the disk changes.
        blob->bytes = it->second->bytes.substr(0, std::min(old_size, size));
        if (grow)
            blob->bytes +=
                test::patterned_content(size - old_size, static_cast<uint32_t>(m_random()));
        BlobPtr made = identified(blob);
        if (grow) {
            // A grow appends only the tail to the existing file and a shrink truncates it, so both
            // change the file where it is rather than writing a new one.
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            const std::string tail = made->bytes.substr(old_size);
            EXPECT_EQ(static_cast<ssize_t>(tail.size()), ::write(fd, tail.data(), tail.size()));
            ::close(fd);
        } else {
            EXPECT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(size)));
        }
        m_model.disk[path] = made;
        return std::string(grow ? "grow " : "shrink ") + path + " to " + std::to_string(size) +
               " " + short_key(made->key());
    }

    // Other bytes of the same size under the same name: written over in place, or removed and
    // written again.
    std::string replace() {
        // Only files of at least seed size are taken, and the size is kept, so the key changes
        // only through the cid.
        std::vector<std::string> targets;
        for (const auto& [path, blob] : m_model.disk)
            if (blob->size() >= kMinSeedSize)
                targets.push_back(path);
        if (targets.empty())
            return "replace: nothing on disk";
        const std::string path = *pick_of(targets);
        const BlobPtr blob = make_blob(m_model.disk[path]->size());
        // An in-place overwrite keeps the same file, while unlink and write make a new one under
        // the same name.
        const bool in_place = pick(2) == 0;
        if (!in_place) {
            EXPECT_EQ(0, ::unlink(path.c_str()));
        }
        EXPECT_TRUE(write_file(path, blob->bytes));
        m_model.disk[path] = blob;
        return std::string("replace ") + (in_place ? "in place " : "") + path + " " +
               short_key(blob->key());
    }

    std::string rename_file() {
        if (m_model.disk.empty())
            return "rename: nothing on disk";
        const auto it = pick_of(m_model.disk);
        const std::string from = it->first;
        // Within one file system, as an operator's mv does it at once.
        const auto under = [&from](const std::string& dir) {
            return from.compare(0, dir.size(), dir) == 0;
        };
        const std::string to = free_name(under(m_films)      ? (pick(2) ? m_films : m_sub)
                                         : under(m_incoming) ? m_incoming
                                                             : m_pub);
        if (to.empty())
            return "rename: no free name";
        EXPECT_EQ(0, std::rename(from.c_str(), to.c_str()));
        // The blob moves with the name; the model's catalogue entries keep the old path until the
        // next load.
        m_model.disk[to] = it->second;
        m_model.disk.erase(from);
        return "rename " + from + " to " + to;
    }

    std::string remove_file() {
        if (m_model.disk.empty())
            return "remove: nothing on disk";
        const auto it = pick_of(m_model.disk);
        const std::string path = it->first;
        // Only the disk and the model's disk map change; catalogue entries for the path remain
        // until the next load.
        EXPECT_EQ(0, ::unlink(path.c_str()));
        m_model.disk.erase(it);
        return "remove " + path;
    }

    // A failure of the pass itself or of the files it wrote is left in m_failure, which walk()
    // reports after the step.
    std::string do_pass() {
        if (!pass())
            return "pass";
        load_after_pass();
        m_failure = check_pass_files();
        return "pass";
    }

    // What a pass writes: seedfiles.dat lists the files in service, del_cidinfo.dat keeps the
    // lines cleaning did not take.
    std::string check_pass_files() {
        std::set<std::string> listed, expected;
        // Each line is split on "{|}"; the comparison with key and path puts the size in field 4,
        // the cid in field 1 and the path in field 3. A line with fewer than five fields is kept
        // whole, so it shows up as unexpected.
        std::istringstream in(read_whole_file(m_run->tree().path("dat/seedfiles.dat")));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            for (size_t at = 0;;) {
                // When no separator is left, substr takes the rest of the line and the loop stops.
                const size_t end = line.find("{|}", at);
                fields.push_back(line.substr(at, end - at));
                if (end == std::string::npos)
                    break;
                at = end + 3;
            }
            listed.insert(fields.size() < 5 ? line : fields[4] + "-" + fields[1] + " " + fields[3]);
        }
        // Only contents in service are expected, so a file cleaning chose must have left
        // seedfiles.dat.
        for (const auto& [key, e] : m_model.seeds)
            if (e.in_service)
                expected.insert(key + " " + e.path);
        std::string text;
        for (const std::string& s : listed)
            if (!expected.count(s))
                text += "\n  unexpected in seedfiles.dat: " + s;
        for (const std::string& s : expected)
            if (!listed.count(s))
                text += "\n  missing in seedfiles.dat:    " + s;
        std::string clean_list;
        for (const std::string& line : m_model.clean_list)
            clean_list += line + "\n";
        const std::string cid_info = m_run->tree().path("dat/del_cidinfo.dat");
        // del_cidinfo.dat is compared only once the model lists something, since before any offer
        // the walk never wrote it.
        if (!m_model.clean_list.empty() && read_whole_file(cid_info) != clean_list)
            text += "\n  del_cidinfo.dat holds:\n" + read_whole_file(cid_info) + "  expected:\n" +
                    clean_list;
        return text.empty() ? text : "after the pass:" + text;
    }

    void load_after_pass() {
        // Cleaning runs on the freshly loaded seeds, after load() has taken earlier choices out of
        // service, so it only weighs what a pass would still serve.
        load();
        clean();
    }

    std::string restart(bool kill) {
        // A kill must end with 128 + SIGKILL and a stop with 0; any other code is a failure, and
        // then no new node is started.
        const int code = m_run->stop(seconds(30), kill ? SIGKILL : SIGTERM);
        if (code != (kill ? 128 + SIGKILL : 0))
            m_failure = "the node ended with " + std::to_string(code);
        if (m_failure.empty() && start())
            load();
        return kill ? "kill and start" : "restart";
    }

    // The collect directory's name for `path`: its own, with "1"s added while it is taken.
    std::string collect_target(const std::string& path) const {
        // Adds "1" while the name is taken on disk or in the model, so pub/a.rmvb becomes a.rmvb1
        // and then a.rmvb11; symlink_status makes a dangling link count as taken.
        std::string target = m_pub + path.substr(path.rfind('/') + 1);
        while (m_model.disk.count(target) || fs::exists(fs::symlink_status(target)))
            target += "1";
        return target;
    }

    bool same_fs(const std::string& a, const std::string& b) const {
        struct stat sa {
        }, sb{};
        // False when either stat fails, which makes publish() treat the move as across file
        // systems.
        return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
    }

    std::string publish() {
        std::vector<std::string> sources;
        // Files already in pub are not sources.
        for (const auto& [path, blob] : m_model.disk) {
            if (path.compare(0, m_pub.size(), m_pub) == 0)
                continue;
            // Published again while it is a candidate, or from another path than the one served,
            // the catalogue would hold one content twice.
            if (m_model.candidates.count(blob->key()))
                continue;
            const auto served = m_model.seeds.find(blob->key());
            if (served != m_model.seeds.end() && served->second.path != path)
                continue;
            sources.push_back(path);
        }
        if (sources.empty())
            return "publish: nothing to publish";
        const std::string path = *pick_of(sources);
        const BlobPtr blob = m_model.disk[path];
        const AdminCmdReportPartFile r = delivered(path, *blob);
        const std::string target = collect_target(path);
        // Computed before the exchange, while the source still exists at its path.
        const bool across = !same_fs(path, m_pub);
        const int32_t answer =
            result_of<AdminCmdReportPartFileResp>(exchange(r), kAdminReportPartFileResp);
        std::string what = "publish " + path + (across ? " across to " : " to ") + target;
        // What a load would drop is refused.
        const int32_t expected = blob->size() < kMinSeedSize ? PartFileCollector::kFailed : 0;
        if (answer != expected) {
            m_failure = what + ": answered " + std::to_string(answer) + ", expected " +
                        std::to_string(expected);
            return what;
        }
        if (expected != 0)
            return what + " (too small: refused)";
        // A content already in seeds is not moved: in service it stays as it is, out of service it
        // is put back where it is and cleaning's choice is forgotten.
        const auto listed = m_model.seeds.find(blob->key());
        if (listed != m_model.seeds.end() && listed->second.in_service)
            return what + " (served already: nothing to do)";
        if (listed != m_model.seeds.end()) {
            // Cleaning's choice is undone, and the file served again where it is.
            listed->second.in_service = true;
            m_model.chosen.erase(blob->key());
            return what + " (out of service: back in service where it is)";
        }
        // Across file systems the file reaches the catalogue later than the answer, so the walk
        // polls the one-file query until it lists the content as a seed.
        if (across && !wait_listed(*blob)) {
            m_failure = what + ": the moved file never entered the catalogue";
            return what;
        }
        // Within one file system the file is at target once the answer arrives, served from there
        // as a seed.
        m_model.disk.erase(path);
        m_model.disk[target] = blob;
        m_model.seeds[blob->key()] = Entry{target, blob};
        if (across) {
            // The mover takes the source's index with it.
            m_model.indexed.erase(path);
            m_model.withdrawn.erase(path);
        }
        return what;
    }

    // Polls every 20 ms for up to kDeadline, asking by cid and size with no path.
    bool wait_listed(const Blob& blob) {
        const auto until = steady_clock::now() + kDeadline;
        while (steady_clock::now() < until) {
            if (status_of(blob, "") == AdminQueryListItem::kSeed)
                return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    std::string publish_missing() {
        const BlobPtr blob = make_blob(fresh_size(kMinSeedSize, kMinSeedSize + 300000));
        // A fresh content under a name never written in films; the blob joins m_model.blobs but
        // not the disk.
        const std::string path = m_films + "never-written.bin";
        const AdminCmdReportPartFile r = delivered(path, *blob);
        const int32_t answer =
            result_of<AdminCmdReportPartFileResp>(exchange(r), kAdminReportPartFileResp);
        if (answer != PartFileCollector::kFailed)
            m_failure = "publish of a missing file answered " + std::to_string(answer);
        return "publish missing " + path;
    }

    std::string unpublish() {
        // A seed file or a candidate in any state: indexed or not yet.
        std::vector<const Entry*> targets;
        for (const auto* list : {&m_model.seeds, &m_model.candidates})
            for (const auto& [key, e] : *list)
                targets.push_back(&e);
        // One time in eight, or when nothing is catalogued, a new content is withdrawn, which must
        // be answered kUnknownFile; otherwise the answer must be 0.
        const bool unknown = targets.empty() || pick(8) == 0;
        BlobPtr blob = unknown ? make_blob(fresh_size(kMinSeedSize, kMinSeedSize + 300000))
                               : (*pick_of(targets))->blob;
        AdminCmdPubDelFile c;
        std::memcpy(c.m_cid, blob->cid, 20);
        std::memcpy(c.m_gcid, blob->gcid, 20);
        c.m_filesize = blob->size();
        c.m_filepath = "withdrawn by the walk";
        const int32_t answer =
            result_of<AdminCmdStorageFileResp>(exchange(c), kAdminStorageFileResp);
        const std::string what = "unpublish " + short_key(blob->key());
        const int32_t expected =
            unknown ? static_cast<int32_t>(AdminCommandHandler::kUnknownFile) : 0;
        if (answer != expected)
            m_failure = what + ": answered " + std::to_string(answer);
        if (unknown)
            return what + " (unknown)";
        const auto seed = m_model.seeds.find(blob->key());
        // A seed's path is used before a candidate's; the candidate lookup only reads an existing
        // entry, since the blob came from one of the two lists.
        const std::string path =
            (seed != m_model.seeds.end() ? seed->second : m_model.candidates[blob->key()]).path;
        // The path is only marked withdrawn; the entries stay in the model's lists, so the node is
        // expected to keep listing them until a load skips the path.
        m_model.withdrawn.insert(path);
        return what + " at " + path;
    }

    std::string remove_command() {
        std::vector<BlobPtr> targets;
        for (const auto* list : {&m_model.seeds, &m_model.candidates})
            for (const auto& [key, e] : *list)
                targets.push_back(e.blob);
        // One time in six, or with nothing catalogued, any made content is used, and the answer
        // must still be 0.
        const BlobPtr blob = targets.empty() || pick(6) == 0 ? any_blob() : *pick_of(targets);
        AdminCmdStorageDelFile c;
        std::memcpy(c.m_cid, blob->cid, 20);
        std::memcpy(c.m_gcid, blob->gcid, 20);
        c.m_filesize = blob->size();
        const int32_t answer =
            result_of<AdminCmdStorageFileResp>(exchange(c), kAdminStorageFileResp);
        std::string what = "delete " + short_key(blob->key());
        if (answer != 0)
            m_failure = what + ": answered " + std::to_string(answer);
        // Only a file out of service leaves the catalogue, withdrawn; the file stays.
        const auto it = m_model.seeds.find(blob->key());
        // A seed in service, a candidate or an unknown content leaves the model as it was.
        if (it != m_model.seeds.end() && !it->second.in_service) {
            what += " out of service at " + it->second.path;
            m_model.withdrawn.insert(it->second.path);
            m_model.indexed.insert(it->second.path);
            m_model.seeds.erase(it);
        }
        return what;
    }

    std::string modify_status() {
        std::vector<const Entry*> targets;
        for (const auto* list : {&m_model.seeds, &m_model.candidates})
            for (const auto& [key, e] : *list)
                targets.push_back(&e);
        const bool unknown = targets.empty() || pick(8) == 0;
        const BlobPtr blob = unknown ? any_blob() : (*pick_of(targets))->blob;
        // A past window started three days ago and ended two days ago; an open one sends zero for
        // both times.
        const bool past = pick(2) == 0;
        AdminCmdModifyFileStatus c;
        std::memcpy(c.m_cid, blob->cid, 20);
        c.m_filesize = blob->size();
        const uint32_t now = static_cast<uint32_t>(::time(nullptr));
        c.m_start_time = past ? now - 3 * 86400 : 0;
        c.m_stop_time = past ? now - 2 * 86400 : 0;
        const int32_t answer = result_of<AdminCmdModifyResp>(exchange(c), kAdminModifyStatusResp);
        const Entry* e = nullptr;
        // Both lists are searched and the candidates come last, so a match there would be the one
        // kept.
        for (const auto* list : {&m_model.seeds, &m_model.candidates}) {
            const auto found = list->find(blob->key());
            if (found != list->end())
                e = &found->second;
        }
        std::string what =
            std::string("status ") + (past ? "past " : "open ") + short_key(blob->key());
        const int32_t expected = e != nullptr ? 0 : AdminCommandHandler::kUnknownFile;
        if (answer != expected) {
            m_failure = what + ": answered " + std::to_string(answer) + ", expected " +
                        std::to_string(expected);
        }
        if (e != nullptr) {
            what += " at " + e->path;
            // past_window only takes effect at the next load, which makes the path a candidate or,
            // once erased, a seed again.
            if (past)
                m_model.past_window.insert(e->path);
            else
                m_model.past_window.erase(e->path);
        }
        return what;
    }

    // The operator lists files cleaning may choose (del_cidinfo.dat), old enough to be chosen.
    std::string offer_for_cleaning() {
        std::vector<const Entry*> targets;
        for (const auto& [key, e] : m_model.seeds) {
            const auto on_disk = m_model.disk.find(e.path);
            const std::string line =
                hex_encode(e.blob->cid, 20) + "-" + std::to_string(e.blob->size());
            // A target is in service, still has its identified bytes at its path, and is not yet
            // in the list.
            if (e.in_service && on_disk != m_model.disk.end() && on_disk->second == e.blob &&
                std::find(m_model.clean_list.begin(), m_model.clean_list.end(), line) ==
                    m_model.clean_list.end())
                targets.push_back(&e);
        }
        std::string what = "offer for cleaning";
        // One time in four, or with no target, a content the server never saw is listed; clean()
        // keeps its line, as no seed matches it.
        const BlobPtr stranger = pick(4) == 0 || targets.empty()
                                     ? make_blob(fresh_size(kMinSeedSize, kMinSeedSize + 300000))
                                     : nullptr;
        if (stranger != nullptr) {
            m_model.clean_list.push_back(hex_encode(stranger->cid, 20) + "-" +
                                         std::to_string(stranger->size()));
            what += " " + short_key(stranger->key());
        }
        // Up to two targets get a fixed modification time far older than an hour, so clean() may
        // choose them, and are marked touched because their times changed. Each Entry reference
        // points into seeds, so erasing its pointer from targets leaves it valid.
        for (size_t n = 0; n < 2 && !targets.empty(); ++n) {
            const auto chosen = pick_of(targets);
            const Entry& e = **chosen;
            targets.erase(chosen);
            const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
            EXPECT_EQ(0, ::utimes(e.path.c_str(), old));
            m_model.touched.insert(e.path);
            m_model.clean_list.push_back(hex_encode(e.blob->cid, 20) + "-" +
                                         std::to_string(e.blob->size()));
            what += " " + e.path;
        }
        std::string text;
        for (const std::string& line : m_model.clean_list)
            text += line + "\n";
        // The whole list is written again in the model's order, which is the order clean() walks.
        m_run->tree().write("dat/del_cidinfo.dat", text);
        return what;
    }

    // Cleaning is switched on or off, which takes a restart.
    std::string toggle_cleaning() {
        // config() reads m_config, so flipping it first makes the restart use the new setting.
        m_config.cleaning = !m_config.cleaning;
        restart(false);
        return m_config.cleaning ? "cleaning on" : "cleaning off";
    }

    // The operator takes a withdrawal back by removing the index.
    std::string reinstate() {
        std::vector<std::string> targets(m_model.withdrawn.begin(), m_model.withdrawn.end());
        if (targets.empty())
            return "reinstate: nothing withdrawn";
        const std::string path = *pick_of(targets);
        // The index lives under sysfile at the path FileUtil::side_file_path gives with ".idx";
        // the unlink must succeed.
        const std::string index =
            m_run->tree().path("sysfile/" + FileUtil::side_file_path("", path, ".idx"));
        EXPECT_EQ(0, ::unlink(index.c_str())) << index;
        // Both marks go, so the next load takes the path again.
        m_model.withdrawn.erase(path);
        m_model.indexed.erase(path);
        return "reinstate " + path;
    }

    struct Event {
        const char* name;
        int weight;
        // The member function the event runs; it returns the line kept in the trail.
        std::string (FileLifeWalk::*run)();
    };

    std::string grow() { return resize(true); }
    std::string shrink() { return resize(false); }
    std::string stop_and_start() { return restart(false); }
    std::string kill_and_start() { return restart(true); }

    // The events a walk draws from: those named in WALK_SKIP (comma-separated) are left out.
    void choose_events() {
        // With nothing skipped the weights sum to 111, and pass, at 18, is drawn most often.
        static const Event kEvents[] = {
            {"appear", 14, &FileLifeWalk::appear},
            {"grow", 6, &FileLifeWalk::grow},
            {"shrink", 5, &FileLifeWalk::shrink},
            {"rename", 5, &FileLifeWalk::rename_file},
            {"replace", 5, &FileLifeWalk::replace},
            {"remove", 6, &FileLifeWalk::remove_file},
            {"pass", 18, &FileLifeWalk::do_pass},
            {"restart", 4, &FileLifeWalk::stop_and_start},
            {"kill", 3, &FileLifeWalk::kill_and_start},
            {"publish", 11, &FileLifeWalk::publish},
            {"publish-missing", 1, &FileLifeWalk::publish_missing},
            {"unpublish", 8, &FileLifeWalk::unpublish},
            {"delete", 4, &FileLifeWalk::remove_command},
            {"status", 8, &FileLifeWalk::modify_status},
            {"reinstate", 7, &FileLifeWalk::reinstate},
            {"offer", 5, &FileLifeWalk::offer_for_cleaning},
            {"toggle-cleaning", 1, &FileLifeWalk::toggle_cleaning},
        };
        const char* skip_text = std::getenv("WALK_SKIP");
        // With WALK_SKIP=publish the text is ",publish,", which holds ",publish," but not
        // ",publish-missing,", so only publish is skipped.
        const std::string skip = "," + std::string(skip_text ? skip_text : "") + ",";
        for (const Event& e : kEvents) {
            if (skip.find("," + std::string(e.name) + ",") == std::string::npos) {
                m_events.push_back(e);
                m_total_weight += e.weight;
            }
        }
    }

    std::string step() {
        // roll is uniform in [0, m_total_weight); weights are subtracted in table order until one
        // exceeds what is left. Example: roll 22 passes appear (14, leaving 8) and grow (6,
        // leaving 2), and picks shrink (5).
        int roll = static_cast<int>(pick(static_cast<size_t>(m_total_weight)));
        for (const Event& e : m_events) {
            if (roll < e.weight) {
                ++m_counts[e.name];
                const auto began = steady_clock::now();
                std::string what = (this->*e.run)();
                // Counts and seconds per event are printed at the end of the walk.
                m_seconds[e.name] += duration<double>(steady_clock::now() - began).count();
                return what;
            }
            roll -= e.weight;
        }
        return "no event";
    }

    // --- checks ------------------------------------------------------------------------------

    int status_of(const Blob& blob, const std::string& path) {
        AdminCmdQueryFileList q;
        q.m_by_what = AdminCmdQueryFileList::kOneFile;
        std::memcpy(q.m_cid, blob.cid, 20);
        q.m_filesize = blob.size();
        q.m_filepath = path;
        const AdminCommandPtr answer = exchange(q);
        // Returns 0 when there is no answer, an answer of another type, or not exactly one item.
        if (!answer || answer->type_id() != kAdminQueryListResp)
            return 0;
        const auto& items = static_cast<const AdminCmdQueryListResp&>(*answer).m_items;
        return items.size() == 1 ? items[0].status : 0;
    }

    std::string check_lists() {
        AdminCmdQueryFileList q;
        q.m_by_what = AdminCmdQueryFileList::kBothLists;
        const AdminCommandPtr answer = exchange(q);
        if (!answer || answer->type_id() != kAdminQueryListResp)
            return "QUERYLIST of both lists got no answer";
        std::multiset<std::string> listed, expected;
        for (const AdminQueryListItem& item :
             static_cast<const AdminCmdQueryListResp&>(*answer).m_items) {
            // Each side is rendered as key, status and file name; the address only carries the
            // name, so directories are not compared here.
            listed.insert(std::to_string(item.filesize) + "-" + hex_encode(item.cid, 20) + " " +
                          std::to_string(item.status) + " " + name_in_address(item.address));
        }
        // The model expects status 1 for every seed, in service or not, and 2 for each candidate;
        // the multisets also catch an entry listed twice.
        for (auto [list, status] : {std::make_pair(&m_model.seeds, 1), {&m_model.candidates, 2}})
            for (const auto& [key, e] : *list)
                expected.insert(key + " " + std::to_string(status) + " " +
                                e.path.substr(e.path.rfind('/') + 1));
        if (listed == expected)
            return std::string();
        std::string text = "QUERYLIST lists";
        for (const std::string& s : listed)
            if (!expected.count(s))
                text += "\n  unexpected: " + s;
        for (const std::string& s : expected)
            if (!listed.count(s))
                text += "\n  missing:    " + s;
        return text;
    }

    std::string check_one_file_queries() {
        for (int i = 0; i < 3 && !m_model.blobs.empty(); ++i) {
            const BlobPtr blob = *pick_of(m_model.blobs);
            std::string path;
            // The path is the last disk file holding this blob, or empty when none does.
            for (const auto& [p, b] : m_model.disk)
                if (b == blob)
                    path = p;
            int expected = AdminQueryListItem::kUnknown;
            if (m_model.seeds.count(blob->key()))
                expected = AdminQueryListItem::kSeed;
            else if (m_model.candidates.count(blob->key()))
                expected = AdminQueryListItem::kCandidate;
            const int status = status_of(*blob, path);
            if (status != expected)
                return "QUERYLIST of " + short_key(blob->key()) + " by '" + path + "' gave " +
                       std::to_string(status) + ", expected " + std::to_string(expected);
        }
        return std::string();
    }

    // "served", "refused" or what was wrong with the bytes; `gave_up` tells whether the peer
    // stopped waiting for the server.
    std::string download(const Blob& blob, int timeout_ms, bool& gave_up) {
        peer::DownloadOptions o;
        o.port = test::kRunUploadPort;
        std::memcpy(o.id, blob.gcid, 20);
        o.size = blob.size();
        // Asks by gcid and size in 65536-byte packets; the result is written to a file in the
        // tree.
        o.packet = 65536;
        o.timeout_ms = timeout_ms;
        const std::string out = m_run->tree().path("download");
        o.out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const peer::DownloadResult r = peer::download(o);
        ::close(o.out_fd);
        // A time-out shows only in the error text.
        gave_up = r.error.find("timed out") != std::string::npos;
        if (!r.ok)
            return "refused";
        uint8_t gcid[20];
        uint32_t len = 20, blocks = 0;
        // The bytes must first give the expected gcid, then equal the blob's bytes exactly.
        if (FileUtil::calc_gcid(out, gcid, &len, &blocks) != 0 ||
            std::memcmp(gcid, blob.gcid, 20) != 0) {
            return "bytes whose BCIDs give another GCID";
        }
        return read_whole_file(out) == blob.bytes ? "served" : "wrong bytes";
    }

    // A request for a file out of service is held until the file is back or the time-out ends
    // it. A peer that expects nothing gives up soon, and counts as refused when the server
    // refused it or shows that it holds the request; a server too slow to show that within the
    // wait is given a longer one.
    std::string download_not_served(const Blob& blob) {
        // The waits grow 50, 200, 800, 3200 and 12800 ms; after the last one without a held
        // request the peer got nothing. Any result other than a refusal by time-out is returned at
        // once.
        for (int wait_ms = 50;; wait_ms *= 4) {
            // The held-request lines are counted before the download, so only a new one counts.
            const size_t held = count_of(m_run->node().stdout_text(), kRequestHeld);
            bool gave_up = false;
            const std::string got = download(blob, wait_ms, gave_up);
            if (got != "refused" || !gave_up)
                return got;
            const auto until = steady_clock::now() + milliseconds(wait_ms);
            // After the time-out the output is polled every 5 ms for up to wait_ms more, as the
            // line can appear later than the peer gave up.
            while (count_of(m_run->node().stdout_text(), kRequestHeld) <= held) {
                if (steady_clock::now() > until)
                    break;
                std::this_thread::sleep_for(milliseconds(5));
            }
            if (count_of(m_run->node().stdout_text(), kRequestHeld) > held)
                return "refused";
            if (wait_ms >= 12800)
                return "nothing: neither refused nor held";
        }
    }

    // Every catalogued file, and a few others: a file in service whose bytes are still those it
    // was identified with is served whole; one changed on disk since is served with those bytes
    // or refused; anything else is refused.
    std::string check_downloads() {
        std::vector<BlobPtr> asked;
        // Every seed is asked for, and two random contents ever made.
        for (const auto& [key, e] : m_model.seeds)
            asked.push_back(e.blob);
        for (int i = 0; i < 2 && !m_model.blobs.empty(); ++i)
            asked.push_back(*pick_of(m_model.blobs));
        for (const BlobPtr& blob : asked) {
            const auto seed = m_model.seeds.find(blob->key());
            const bool in_service = seed != m_model.seeds.end() && seed->second.in_service;
            const auto on_disk =
                in_service ? m_model.disk.find(seed->second.path) : m_model.disk.end();
            // Intact means the seed's path still holds the identified blob and its times were not
            // changed since the last load.
            const bool intact = on_disk != m_model.disk.end() && on_disk->second == blob &&
                                !m_model.touched.count(on_disk->first);
            bool gave_up = false;
            const std::string got =
                in_service ? download(*blob, 20000, gave_up) : download_not_served(*blob);
            // Served is wrong only for a content out of service; any other result must be a
            // refusal, and a refusal is wrong for an intact file in service. So intact in service
            // must be served, changed in service may be served or refused, and out of service must
            // be refused.
            if (got == "served" ? !in_service : got != "refused" || intact) {
                return "a peer asking for " + short_key(blob->key()) +
                       (in_service ? intact ? " (served)" : " (served, changed on disk)"
                                   : " (not served)") +
                       " got: " + got;
            }
            // A peer's request for a record out of service whose file is gone takes the record
            // out of the catalogue.
            if (seed != m_model.seeds.end() && !in_service &&
                !m_model.disk.count(seed->second.path))
                m_model.seeds.erase(seed);
        }
        return std::string();
    }

    void list_dir(const std::string& dir, bool recurse, std::set<std::string>& out) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string path = e.path().string();
            if (e.is_directory()) {
                if (recurse)
                    list_dir(path + "/", true, out);
                continue;
            }
            const std::string name = e.path().filename().string();
            // Placeholder files and configuration files are not the walk's files, so they are left
            // out.
            if (name == ".keep" || ends_with(name, ".conf"))
                continue;
            out.insert(path);
        }
    }

    std::string check_disk() {
        std::set<std::string> found;
        // films is listed recursively, which covers sub; the model never places files in repeat,
        // so any file found there is reported.
        list_dir(m_films, true, found);
        list_dir(m_incoming, false, found);
        list_dir(m_pub, false, found);
        list_dir(m_repeat, false, found);
        std::string text;
        for (const std::string& path : found) {
            const auto it = m_model.disk.find(path);
            if (it == m_model.disk.end())
                text += "\n  a file the walk did not put there: " + path;
            else if (read_whole_file(path) != it->second->bytes)
                text += "\n  other bytes in " + path;
        }
        for (const auto& [path, blob] : m_model.disk)
            if (!found.count(path))
                text += "\n  lost: " + path + " " + short_key(blob->key());
        return text.empty() ? text : "on disk:" + text;
    }

    std::string check() {
        // The checks run in this order and stop at the first divergence; each one's time is added
        // to m_seconds.
        static const std::pair<const char*, std::string (FileLifeWalk::*)()> kCheckers[] = {
            {"check-lists", &FileLifeWalk::check_lists},
            {"check-disk", &FileLifeWalk::check_disk},
            {"check-queries", &FileLifeWalk::check_one_file_queries},
            {"check-downloads", &FileLifeWalk::check_downloads}};
        for (const auto& [name, checker] : kCheckers) {
            const auto began = steady_clock::now();
            const std::string divergence = (this->*checker)();
            m_seconds[name] += duration<double>(steady_clock::now() - began).count();
            if (!divergence.empty())
                return divergence;
        }
        return std::string();
    }

    // Printed on a divergence: every seed and candidate with its path and service state, the
    // withdrawn paths and cleaning's choices.
    std::string describe_model() const {
        std::string text;
        for (auto [list, what] : {std::make_pair(&m_model.seeds, "seed"),
                                  std::make_pair(&m_model.candidates, "candidate")}) {
            for (const auto& [key, e] : *list) {
                text += std::string("  ") + what + " " + short_key(key) + " " + e.path +
                        (e.in_service ? "" : " out of service") + "\n";
            }
        }
        for (const std::string& path : m_model.withdrawn)
            text += "  withdrawn " + path + "\n";
        for (const std::string& key : m_model.chosen)
            text += "  chosen " + short_key(key) + "\n";
        return text;
    }

    void walk() {
        ASSERT_TRUE(start()) << m_failure;
        // The model loads after the start as the node does, before any step.
        load();
        std::deque<std::string> trail;
        for (size_t n = 1; n <= m_steps; ++n) {
            trail.push_back(std::to_string(n) + ": " + step());
            // Only the last 30 steps are kept for the failure report.
            if (trail.size() > 30)
                trail.pop_front();
            if (n % 500 == 0)
                std::cout << "file life walk: " << n << " steps" << std::endl;
            // A failure an event recorded comes first, then a node that ended, and only then the
            // checks.
            std::string divergence = m_failure;
            if (divergence.empty() && !m_run->node().running())
                divergence = "the node ended";
            if (divergence.empty())
                divergence = check();
            if (!divergence.empty()) {
                std::string text;
                for (const std::string& line : trail)
                    text += "  " + line + "\n";
                // FAIL ends the walk here, reporting the seed to replay with, the recent steps,
                // the model and the node's del_file.dat.
                FAIL() << "SEED=" << m_seed << " diverged at step " << n << ":\n"
                       << divergence << "\nlast steps:\n"
                       << text << "the model:\n"
                       << describe_model() << "del_file.dat:\n"
                       << read_whole_file(m_run->tree().path("dat/del_file.dat"));
            }
        }
        std::cout << "file life walk: " << m_steps << " steps, no divergence;";
        for (const auto& [name, count] : m_counts)
            std::cout << " " << name << " " << count;
        std::cout << "; cleaning chose " << m_model.chosen.size() << std::endl;
        // Where the time went, to see what a step waits for.
        std::cout << "file life walk: seconds in";
        for (const auto& [name, seconds] : m_seconds)
            std::cout << " " << name << " " << static_cast<int>(seconds);
        std::cout << std::endl;
    }

    // m_events and m_total_weight come from choose_events(); step() fills m_counts and m_seconds,
    // and check() adds to m_seconds.
    std::vector<Event> m_events;
    int m_total_weight = 0;
    std::map<std::string, size_t> m_counts;
    std::map<std::string, double> m_seconds;
    uint64_t m_seed = 0;
    size_t m_steps = 0;
    std::mt19937_64 m_random;
    WalkConfig m_config;
    std::string m_shm, m_films, m_sub, m_incoming, m_pub, m_repeat;
    Model m_model;
    // Every size used by any content, so fresh_size() never repeats one.
    std::set<uint64_t> m_sizes;
    size_t m_merges = 0;
    // Set by events and passes; walk() reads it after each step.
    std::string m_failure;
};

// Runs the whole walk: m_steps events, each followed by the checks.
TEST_F(FileLifeWalk, EveryStepAgreesWithTheModel) {
    walk();
}

}  // namespace
}  // namespace tarn
