#pragma once
// What the admin command handlers work with, built once by the application and outliving every
// admin session. Everything here is used on the main thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tarn {

class DynamicConfiguration;
class MvFileThread;
class SeedFileList;
struct AdminDelFileEntry;

struct AdminContext {
    AdminContext(SeedFileList& seed_list, SeedFileList& candidate_list,
                 DynamicConfiguration& dynamic_conf)
        : seeds(seed_list), candidates(candidate_list), dyna_conf(dynamic_conf) {}

    SeedFileList& seeds;
    SeedFileList& candidates;
    // Per-file publishing settings; MODIFYSTATUS reloads a file's entry after writing it.
    DynamicConfiguration& dyna_conf;
    // The file mover for collections across file systems; null: such a collection fails.
    MvFileThread* mover = nullptr;
    // Appends the finishing statistics of a collected part file: its new path, its size and
    // the bytes peers of the newer protocol got from it while it was a part file. May be empty.
    std::function<bool(const std::string& name, uint64_t size, uint64_t p2p50_uploaded)>
        write_finishing_stat;
    // Withdraws the cleaning choice that keeps the file of that CID and size out of service;
    // false when it could not. May be empty (nothing is then published over such a file).
    std::function<bool(const std::array<uint8_t, 20>& cid, uint64_t size)> forget_cleaning_choice;
    // A file the server stopped offering, for the cid-list servers; may be empty.
    std::function<void(const AdminDelFileEntry& entry)> report_deleted_file;
};

}  // namespace tarn
