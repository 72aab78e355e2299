#pragma once
// The upload service's long-lived parts, built together once the configuration is loaded:
// the per-peer lists, the upload policy, the send-file pool and the way its results come back
// to the main thread, the session log, the session manager, and the context every peer
// session is built with. The application owns one and
// adds the main-thread handlers of the upload port on top of it.
#include <memory>

#include "common/ComponentList.h"
#include "distserver/upload/CommonUploadPolicy.h"
#include "distserver/upload/P2PSessionLogger.h"
#include "distserver/upload/P2PSessionManager.h"
#include "distserver/upload/PeerLists.h"
#include "distserver/upload/SendFileCompletions.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/UploadContext.h"

namespace tarn {

class AppClock;
class DynamicConfiguration;
class PeerIdCache;
class SeedFileList;
class SpeedLevel;
class UploadStatRecord;
struct UploadSettings;

class UploadService {
public:
    // Every argument outlives the service.
    UploadService(const UploadSettings& settings, const AppClock& clock, SeedFileList& catalogue,
                  const DynamicConfiguration& dyna_conf, UploadStatRecord& upload_stat,
                  SpeedLevel& speed_level, PeerIdCache& peer_ids);
    UploadService(const UploadService&) = delete;
    UploadService& operator=(const UploadService&) = delete;

    // Adds the send-file pool to the owner's start/stop list at its place.
    void add_sendfile_pool(ComponentList& list, ComponentList::Place place);
    // Adds the session logger at its place. The sessions still open are handed to it before it
    // is asked to stop, so that their lines are written.
    void add_session_logger(ComponentList& list, ComponentList::Place place);

    PeerLists& peer_lists() { return m_peer_lists; }
    CommonUploadPolicy& policy() { return m_policy; }
    SendFileThreadPool& sendfile_pool() { return m_sendfile_pool; }
    // The pool's results, for the main thread; the application installs their handling and
    // registers them with the event loop.
    SendFileCompletions& sendfile_completions() { return m_sendfile_completions; }
    P2PSessionLogger& session_logger() { return m_session_logger; }
    P2PSessionManager& session_manager() { return m_session_manager; }
    const UploadContext& context() const { return m_context; }

private:
    // In order of construction: each part is built from the ones above it.
    PeerLists m_peer_lists;
    CommonUploadPolicy m_policy;
    SendFileCompletions m_sendfile_completions;
    SendFileThreadPool m_sendfile_pool;
    P2PSessionLogger m_session_logger;
    P2PSessionManager m_session_manager;
    UploadContext m_context;
};

}  // namespace tarn
