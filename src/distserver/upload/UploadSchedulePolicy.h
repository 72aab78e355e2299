#pragma once
// Decides how much the server gives to each peer: whether another connection may be accepted,
// and how many bytes of a file one peer may download in its session.
#include <cstdint>
#include <string>

namespace tarn {

class SeedFileInfo;

// What the policy needs to know about a file and the load on it, taken from its catalogue
// record at the moment of the decision.
struct UploadFileLoad {
    std::string path;
    uint64_t file_size = 0;
    int32_t peer_count = -1;         // peers holding the file on the network; -1 unknown
    uint32_t peer_count_time = 0;    // steady clock seconds when peer_count was fetched
    uint64_t uploaded_total = 0;     // bytes ever uploaded, both protocols
    int32_t cur_sessions = 0;        // sessions using the file now, both protocols
    int32_t sessions_last_5min = 0;  // new sessions in the last 5 minutes
    int32_t sessions_last_2min = 0;  // new sessions in the last 2 minutes
};

class UploadSchedulePolicy {
public:
    virtual ~UploadSchedulePolicy() = default;
    virtual bool allow_new_connection() = 0;
    // Bytes one peer may download of `file` in its session; `file` null gives the minimum.
    virtual uint64_t calc_max_upload_bytes(bool behind_nat, bool old_client,
                                           SeedFileInfo* file) = 0;
};

}  // namespace tarn
