/*
 * Builds the upload service's parts in declaration order and wires them together. The send-file
 * pool's results are posted to the completions object, and the policy reads the live session count
 * from the session manager. The pool and the session logger are also registered with the owner's
 * start/stop list.
 */
#include "distserver/upload/UploadService.h"

#include <utility>

namespace tarn {

// Members are built in declaration order, not the order of this list. m_sendfile_completions comes
// before the pool, so the result lambda, called on worker threads, finds it built. The context's
// `peers` is bound to the session manager.
UploadService::UploadService(const UploadSettings& settings, const AppClock& clock,
                             SeedFileList& catalogue, const DynamicConfiguration& dyna_conf,
                             UploadStatRecord& upload_stat, SpeedLevel& speed_level,
                             PeerIdCache& peer_ids)
    : m_peer_lists(settings),
      m_policy(settings, clock),
      m_sendfile_pool(
          settings, [this](const SendFileResult& r) { m_sendfile_completions.post(r); }, clock),
      m_session_logger(settings, catalogue, clock),
      m_session_manager(m_peer_lists, &m_session_logger),
      m_context{settings,  clock,       catalogue,         m_policy,    m_sendfile_pool,
                dyna_conf, upload_stat, m_session_manager, speed_level, peer_ids} {
    // This is set in the body because the session manager is built after the policy.
    m_policy.set_session_count_source([this] { return m_session_manager.session_count(); });
}

void UploadService::add_sendfile_pool(ComponentList& list, ComponentList::Place place) {
    ComponentList::Component c;
    c.name = "send-file pool";
    c.check_points = std::move(place.check_points);
    // A worker that fails to start makes this start report false to the list.
    c.start = [this] { return m_sendfile_pool.start(); };
    c.signal = [this] { m_sendfile_pool.request_stop(); };
    c.signal_stage = place.signal_stage;
    c.wait = [this] { m_sendfile_pool.join(); };
    c.wait_stage = place.wait_stage;
    list.add(std::move(c));
}

void UploadService::add_session_logger(ComponentList& list, ComponentList::Place place) {
    ComponentList::Component c =
        ComponentList::worker("session logger", m_session_logger, std::move(place));
    // This signal is used in place of any signal that worker() set up.
    c.signal = [this] {
        m_session_manager.remove_all();
        m_session_logger.request_stop();
    };
    list.add(std::move(c));
}

}  // namespace tarn
