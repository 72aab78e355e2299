// distcid: computes what the server computes when it meets a new file, for operators checking
// a file by hand and for measuring the cost of identifying a library.
//
//   distcid PATH                   CID, GCID and block count (BCIDs hashed on the way)
//   distcid --vodmd5 OUT PATH      split information and the .vodmd5 file written to OUT
//   distcid --index [--md5] SYSDIR DIR
//                                  loads DIR as the server's start-up does: new films get their
//                                  index, .xcid and .vodmd5 files in SYSDIR; with --md5 each
//                                  film is checked against its .md5 file on the way
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/AppClock.h"
#include "common/AtomicFile.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "common/scanstat.h"
#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"
#include "split_info/SplitInfo.h"
#include "split_info/VodMd5File.h"

namespace {

int usage() {
    fprintf(stderr, "usage: distcid PATH\n       distcid --vodmd5 OUT PATH\n");
    return 2;
}

int identify(const std::string& path) {
    using tarn::FileUtil;
    uint8_t cid[20];
    uint32_t cid_len = sizeof cid;
    int rc = FileUtil::calc_cid(path, cid, &cid_len);
    if (rc != 0) {
        fprintf(stderr, "calc_cid failed (%d) for %s\n", rc, path.c_str());
        return 1;
    }
    uint8_t gcid[20];
    uint32_t gcid_len = sizeof gcid;
    uint32_t blocks = 0;
    std::vector<uint8_t> bcids;
    rc = FileUtil::calc_gcid(path, gcid, &gcid_len, &blocks, &bcids);
    if (rc != 0) {
        fprintf(stderr, "calc_gcid failed (%d) for %s\n", rc, path.c_str());
        return 1;
    }
    printf("CID=%s GCID=%s blocks=%u block_size=%u %s\n", tarn::hex_encode(cid, 20).c_str(),
           tarn::hex_encode(gcid, 20).c_str(), blocks,
           FileUtil::calc_bcid_block_size(tarn::file_size(path)), path.c_str());
    return 0;
}

int vodmd5(const std::string& out, const std::string& path) {
    tarn::SplitInfo info;
    if (!tarn::generate_split_info(path, info, out)) {
        fprintf(stderr, "generate_split_info failed for %s\n", path.c_str());
        return 1;
    }
    printf("header_end=%llu data_end=%llu file_size=%llu bit_rate=%u vod_length=%u %s\n",
           static_cast<unsigned long long>(info.header_end),
           static_cast<unsigned long long>(info.data_end),
           static_cast<unsigned long long>(info.file_size), info.bit_rate, tarn::vod_length(info),
           out.c_str());
    return 0;
}

int index_dir(const std::string& sys_dir, const std::string& dir, bool check_md5) {
    tarn::AppClock clock;
    auto settings = std::make_shared<tarn::CatalogueSettings>();
    settings->clock = &clock;
    settings->system_file_path = sys_dir + "/";
    settings->checkmd5_enabled = check_md5;
    std::error_code ec;
    std::filesystem::create_directories(sys_dir, ec);
    const std::string root = sys_dir + "/distfiles.conf";
    if (!tarn::write_file_atomically(root, "distfiles.pub.active=1\n")) {
        fprintf(stderr, "cannot write %s\n", root.c_str());
        return 1;
    }
    tarn::DynamicConfiguration dyna(root);
    settings->dyna_conf = &dyna;
    tarn::scanstat progress;
    tarn::SeedFileListLoader loader(settings, progress);
    tarn::SeedFileList seeds(settings), candidates(settings);
    if (!loader.load_dir_seedfiles(dir, "", seeds, candidates, true, check_md5)) {
        fprintf(stderr, "cannot load %s\n", dir.c_str());
        return 1;
    }
    printf("loaded %d seed files and %d candidates from %s\n", seeds.size(), candidates.size(),
           dir.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tarn::init_console_logging(log4cplus::WARN_LOG_LEVEL);
    if (argc == 2 && argv[1][0] != '-')
        return identify(argv[1]);
    if (argc == 4 && strcmp(argv[1], "--vodmd5") == 0)
        return vodmd5(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "--index") == 0)
        return index_dir(argv[2], argv[3], false);
    if (argc == 5 && strcmp(argv[1], "--index") == 0 && strcmp(argv[2], "--md5") == 0)
        return index_dir(argv[3], argv[4], true);
    return usage();
}
