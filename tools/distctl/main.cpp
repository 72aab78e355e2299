// distctl: the operator's client of the admin port and the loopback monitor port. See
// docs/distctl.md.
#include <sys/ioctl.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "distctl/Distctl.h"
#include "distserver/catalogue/FileUtil.h"

namespace {

// The identifiers the server itself computes for a file it finds.
bool identify_file(const std::string& path, tarn::distctl::FileIds& ids, std::string& reason) {
    using tarn::FileUtil;
    uint8_t cid[20];
    uint32_t cid_len = sizeof cid;
    int rc = FileUtil::calc_cid(path, cid, &cid_len);
    if (rc != 0) {
        reason =
            rc == -2 ? "cannot open it" : "cannot compute its CID (" + std::to_string(rc) + ")";
        return false;
    }
    uint8_t gcid[20];
    uint32_t gcid_len = sizeof gcid;
    uint32_t blocks = 0;
    rc = FileUtil::calc_gcid(path, gcid, &gcid_len, &blocks, nullptr);
    if (rc != 0) {
        reason = "cannot compute its GCID (" + std::to_string(rc) + ")";
        return false;
    }
    ids.cid = tarn::hex_encode(cid, sizeof cid);
    ids.gcid = tarn::hex_encode(gcid, sizeof gcid);
    ids.size = tarn::file_size(path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    for (const std::string& a : args)
        verbose = verbose || a == "--verbose";
    // The codec's own log lines only with --verbose; distctl prints its one-line reasons itself.
    tarn::init_console_logging(verbose ? log4cplus::DEBUG_LOG_LEVEL : log4cplus::OFF_LOG_LEVEL);
    // scan redraws its progress line in place on a terminal.
    int columns = 0;
    if (::isatty(STDOUT_FILENO) == 1) {
        winsize size{};
        columns =
            ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }
    return tarn::distctl::run_distctl(args, std::cout, std::cerr, identify_file, columns);
}
