#pragma once
// What every peer session works with, built once by the application before the first peer is
// accepted and outliving every session.
namespace tarn {

class AppClock;
class DynamicConfiguration;
class P2PPeerLists;
class PeerIdCache;
class SeedFileList;
class SendFileThreadPool;
class SpeedLevel;
class UploadSchedulePolicy;
class UploadStatRecord;
struct UploadSettings;

struct UploadContext {
    const UploadSettings& settings;
    const AppClock& clock;
    SeedFileList& catalogue;
    UploadSchedulePolicy& policy;
    SendFileThreadPool& sendfile_pool;
    const DynamicConfiguration& dyna_conf;
    UploadStatRecord& upload_stat;
    // Memory of other sessions: refused and recent peers, NAT types, the session count.
    P2PPeerLists& peers;
    SpeedLevel& speed_level;
    // This server's peer id, told to every peer in the hand-shake answer.
    PeerIdCache& peer_ids;
};

}  // namespace tarn
