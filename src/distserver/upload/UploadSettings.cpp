/*
 * Reads the upload settings from the configuration and decides which client versions may connect.
 * The connection limit, speed-up mode and total speed bound are taken from the catalogue settings.
 * A missing key gets the default written beside it. Some settings also turn zero or negative
 * values into their default or into 0.
 */
#include "distserver/upload/UploadSettings.h"

#include "common/ConfigReader.h"
#include "distserver/catalogue/CatalogueSettings.h"

namespace tarn {

namespace {

// Zero and negative values fall back to the default, so a read timeout of 0 or -1 becomes 12000
// ms.
int32_t positive_or(int32_t value, int32_t def) {
    return value >= 1 ? value : def;
}

// A negative size setting is a typing error; it must not wrap into a huge bound.
uint64_t size_setting(const ConfigReader& config, const char* key, int32_t def, uint64_t unit) {
    // A value of -5 gives 0. The little-file default of 2048 KB gives 2048 × 1024 = 2097152 bytes,
    // and the big-file bound of 50 MB gives 52428800.
    const int32_t v = config.get_int(key, def);
    return v < 0 ? 0 : static_cast<uint64_t>(v) * unit;
}

}  // namespace

bool UploadSettings::check_client_version(uint32_t version) const {
    // Versions 40000 to 49999 are refused whatever the policy.
    if (version >= 40000 && version < 50000) {
        return false;
    }
    // Versions of 50000 and above are judged by the gui rule, and lower ones by the web rule. For
    // example, 51000 under gui policy 2 with gui_version 50500 passes, since 51000 >= 50500.
    const bool gui = version >= 50000;
    const uint32_t rule = gui ? gui_version : web_version;
    switch (gui ? gui_version_policy : web_version_policy) {
        case 0:
            return true;
        case 1:
            return version == rule;
        case 2:
            return version >= rule;
        case 3:
            return version < rule;
        case 4:
            return version <= rule;
        // Any policy number outside 0 to 4 refuses every version of that kind.
        default:
            return false;
    }
}

UploadSettings UploadSettings::from_config(const ConfigReader& config) {
    // The catalogue settings are read from the same configuration first.
    return from_config(config, CatalogueSettings::from_config(config));
}

UploadSettings UploadSettings::from_config(const ConfigReader& config,
                                           const CatalogueSettings& catalogue) {
    UploadSettings s;
    auto u32 = [&config](const char* key, int def) {
        return static_cast<uint32_t>(config.get_int(key, def));
    };
    s.gui_version = u32("distserver.davariredud.gui.version", 0);
    s.gui_version_policy = u32("distserver.davariredud.gui.version.policy", 0);
    s.web_version = u32("distserver.davariredud.web.version", 0);
    s.web_version_policy = u32("distserver.davariredud.web.version.policy", 0);
    s.product_major_version =
        static_cast<uint16_t>(config.get_int("distserver.product.major.version", 5));
    s.product_build_number =
        static_cast<uint16_t>(config.get_int("distserver.product.build.number", 241));

    // This is taken from the catalogue settings rather than read again, so both agree.
    s.max_connections = catalogue.max_connections;
    const int32_t per_address = config.get_int("distserver.max.connections.per.address", 256);
    // A negative limit is stored as 0, which handle_read treats as no per-address limit.
    s.max_connections_per_address = per_address < 0 ? 0 : per_address;
    s.speedup_mode_enabled = catalogue.speedup_mode_enabled;
    s.total_speed_max_kb = catalogue.total_speed_max_kb;
    s.speed_overmax_sleep_ms =
        config.get_int("distserver.upload.policy.speed.overmax.sleep.ms", 50);
    s.check_p2p50_block_range =
        config.get_int("distserver.upload.policy.check.p2p50.block.range", 0) != 0;
    const int refused = config.get_int("distserver.upload.policy.max.refused.times", 3);
    // Zero or a negative value becomes 3; 5 stays 5.
    s.max_refused_times = refused < 1 ? 3 : static_cast<uint16_t>(refused);
    // Only exactly 1 turns this on, unlike the flags above, which take any nonzero value.
    s.only_upload_slow_peers =
        config.get_int("distserver.upload.policy.only.upload.slow.peers", 0) == 1;
    s.slow_peers_speed_diff_kb =
        config.get_int("distserver.upload.policy.slow.peers.speed.diff.kb", 60);
    s.peer_cut_min_time_sec = config.get_int("distserver.peer.cut.min.time.sec", 30);

    s.read_timeout_ms =
        positive_or(config.get_int("distserver.peer.read.timeout.ms", 12000), 12000);
    s.send_timeout_ms =
        positive_or(config.get_int("distserver.peer.send.timeout.ms", 10000), 10000);
    s.probe_timeout_ms =
        positive_or(config.get_int("distserver.connect.peer.timeout.ms", 5000), 5000);

    s.nat_percent = config.get_int("distserver.upload.policy.nat2nonat.percent", 80);
    s.old_client_percent = config.get_int("distserver.upload.policy.p2p.old2new.percent", 70);
    s.p2p50_max_upload_percent =
        config.get_int("distserver.upload.policy.p2p50.max.upload.percent", 90);
    s.p2p40_max_upload_percent =
        config.get_int("distserver.upload.policy.p2p40.max.upload.percent", 80);
    s.little_file_ubound = size_setting(config, "distserver.little.file.ubound.kb", 2048, 1024);
    s.small_file_ubound = size_setting(config, "distserver.small.file.ubound.kb", 5120, 1024);
    s.medium_file_ubound = size_setting(config, "distserver.medium.file.ubound.kb", 15360, 1024);
    s.big_file_lbound = size_setting(config, "distserver.big.file.lbound.mb", 50, 1048576);

    s.sendfile_threads = config.get_int("distserver.sendfile.thread.number", 5);
    s.check_file_before_send = config.get_int("distserver.checkfile.beforesend", 0) != 0;

    s.ignore_nocid_sessions =
        config.get_int("distserver.p2psession.log.ignore.nocid.sessions", 1) != 0;
    s.session_log_layout =
        config.get_string("distserver.p2psession.log.layout", "%d{%y-%m-%d %H:%M:%S} - %m%n");
    s.session_log_file =
        config.get_string("distserver.p2psession.log.file", "../sessionlog/p2p.log");
    // 0 would wait on an empty queue with no time limit, so that a stop never ends the wait.
    s.session_log_queue_wait_ms =
        positive_or(config.get_int("distserver.p2psession.log.queue.empty.waitms", 200), 200);
    s.session_log_max_backup = config.get_int("distserver.p2psession.log.max.backup", 6);
    s.session_log_everyday_num = config.get_int("distserver.p2psession.log.everyday.num", 2);
    s.session_log_queue_capacity =
        config.get_int("distserver.p2psession.log.queue.capacity", 10240);

    // A zero or negative list capacity falls back to its default, so each of these three lists has
    // room for at least one entry.
    s.nat_type_list_capacity =
        positive_or(config.get_int("distserver.peer.nattype.list.capacity", 2048), 2048);
    s.recent_peers_list_capacity =
        positive_or(config.get_int("distserver.recent.peers.LRU.list.capacity", 5120), 5120);
    s.refused_peers_list_capacity =
        positive_or(config.get_int("distserver.refused.peers.LRU.list.capacity", 4096), 4096);
    return s;
}

}  // namespace tarn
