#include "distserver/upload/UploadService.h"

namespace tarn {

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
    m_policy.set_session_count_source([this] { return m_session_manager.session_count(); });
}

}  // namespace tarn
