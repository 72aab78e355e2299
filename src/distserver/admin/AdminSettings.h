#pragma once
// What the admin service needs to know from the main configuration. The application reads the
// keys once at start-up and fills this in; tests build their own.
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

struct AdminSettings {
    // Connections: idle time before an admin connection is closed, and how long response bytes
    // may wait for the socket (ms).
    int32_t read_timeout_ms = 12000;
    int32_t send_timeout_ms = 10000;
    // Connections one remote address may hold at once; 0: no limit.
    int32_t max_connections_per_address = 256;

    // The collect directory, ending in '/'; empty: files cannot be collected.
    std::string pub_dir;
    // The configured seed directories. With the collect directory they bound every path an
    // admin command may name.
    std::vector<std::string> seed_dirs;

    // Collecting: name by CID instead of the file's own name; leave the part file's side files
    // to the storage client; spread files over "divide_part_<n>/" sub-directories by size.
    bool named_bycid = false;
    bool coll_bystorage = false;
    int32_t usedividedir_flag = 0;
    int32_t speed_filedir_num = 50;

    // Part files: 0 leaves files being delivered out of the catalogue; a non-zero publishing
    // server policy answers ReportPartFile without doing anything.
    int32_t upload_unfinished = 0;
    int32_t pubserver_policy = 0;
};

}  // namespace tarn
