#include "distserver/app/ConfigurationCheck.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "common/Logging.h"
#include "common/Text.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/app/DumpP2PStatHandler.h"
#include "distserver/app/UpdateFileStatusTimer.h"
#include "distserver/hub/CIDDownTimesHandler.h"
#include "distserver/hub/HubReporting.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/ReportPeerRcThread.h"
#include "distserver/hub/StatHub.h"

namespace tarn {

ConfigCheck::KeySet numeric_keys_of(const ConfigReader& config) {
    std::vector<std::string> numeric;
    {
        // A scratch application reads every setting as the start does; nothing is started.
        ConfigReader logged = config;
        logged.log_numeric_lookups(&numeric);
        DistServerApp scratch(logged);
        scratch.make_hub_reporting();
        scratch.make_stat_hub();
        UpdateFileStatusTimer::Settings::from_config(scratch.config());
        DumpP2PStatHandler::Settings::from_config(scratch.config());
        scratch.config().log_numeric_lookups(nullptr);
    }
    return ConfigCheck::KeySet(numeric.begin(), numeric.end());
}

namespace {

std::string absolute_normal(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    std::string text = (ec ? std::filesystem::path(path) : p).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The directory a file, or a file-name prefix such as "../stat/upload_stat_", lies in.
std::string directory_of_file(const std::string& file) {
    const std::string parent = std::filesystem::path(file).parent_path().string();
    return parent.empty() ? "." : parent;
}

}  // namespace

std::vector<std::string> write_paths(const DistServerApp& app, const std::string& program,
                                     const std::string& logging_properties) {
    const ConfigReader& c = app.config();
    std::vector<std::string> paths;
    const auto dir = [&paths](const std::string& d) {
        if (!d.empty())
            paths.push_back(absolute_normal(d));
    };
    const auto file_dir = [&paths](const std::string& f) {
        if (!f.empty())
            paths.push_back(absolute_normal(directory_of_file(f)));
    };
    const CatalogueSettings& catalogue = app.catalogue_settings();
    // Index, .xcid and .vodmd5 files; the data lists; the status and statistics files.
    dir(catalogue.system_file_path);
    dir(app.updater_settings().dat_dir);
    file_dir(app.updater_settings().last_loaded_file);
    file_dir(app.upload_settings().session_log_file);
    file_dir(app.upload_settings().missing_file_record);
    file_dir(app.get_finishing_total_upload_file());
    file_dir(UpdateFileStatusTimer::Settings::from_config(c).snapshot_file);
    const DumpP2PStatHandler::Settings dump = DumpP2PStatHandler::Settings::from_config(c);
    for (const std::string* f :
         {&dump.p2pstat_file, &dump.session_stat_file, &dump.server_status_file})
        file_dir(*f);
    const HubSharedSettings hub = HubSharedSettings::from_config(c);
    const ReportPeerRcSettings report = ReportPeerRcSettings::from_config(c, hub);
    for (const std::string* f :
         {&report.recently_log_file, &report.snapshot_file, &report.cid_list_file})
        file_dir(*f);
    file_dir(CIDDownTimesSettings::from_config(c, hub).stat_file);
    // Where repeated and timed-out films are moved, and the films' own directories.
    dir(catalogue.repeat_file_dir);
    dir(catalogue.timeout_file_dir);
    for (const std::string& seeds : split(catalogue.seedfile_dir_list, ";"))
        dir(seeds);
    dir(app.get_pub_dir());
    // The log files the logging configuration names.
    ConfigReader logging;
    if (logging.load(logging_properties)) {
        // The library's property names are case-sensitive: "log4cplus.appender.FILE" names an
        // appender's class, "log4cplus.appender.FILE.File" its file.
        const std::string tail = ".File";
        for (const auto& [key, value] : logging.entries()) {
            if (key.size() > tail.size() && key.rfind("log4cplus.appender.", 0) == 0 &&
                key.compare(key.size() - tail.size(), tail.size(), tail) == 0)
                file_dir(value);
        }
    }
    // The crash report, appended to by the crashed process's helper.
    if (!program.empty())
        paths.push_back(absolute_normal(program + ".RPT"));
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

int run_config_check(const std::string& program, std::ostream& out, std::ostream& err) {
    // The check speaks for itself; the settings' own log lines would only crowd its answer.
    init_console_logging(log4cplus::OFF_LOG_LEVEL);
    const std::string main_file = absolute_normal(kConfigFile);
    std::vector<ConfigProblem> warnings;
    const std::optional<ConfigProblem> problem = check_configuration(main_file, &warnings);
    for (const ConfigProblem& warning : warnings)
        err << "distnode: warning: " << warning.text() << "\n";
    if (problem) {
        err << "distnode: " << problem->text() << "\n";
        err << "distnode: configuration check failed\n";
        return 1;
    }
    ConfigReader config;
    DistServerApp::load_config(main_file, config);
    const DistServerApp app(config, main_file);
    for (const std::string& path : write_paths(app, program, kLoggingProperties))
        out << path << "\n";
    err << "distnode: the configuration file " << main_file << " is good";
    if (!warnings.empty())
        err << " (" << warnings.size() << (warnings.size() == 1 ? " warning" : " warnings")
            << " above)";
    err << "\n";
    return 0;
}

std::optional<ConfigProblem> check_configuration(const std::string& file,
                                                 std::vector<ConfigProblem>* warnings) {
    const std::string main_file = absolute_normal(file);
    ConfigReader config;
    // The first pass only learns whether the file reads; its warnings come again below.
    if (std::optional<ConfigProblem> unread = ConfigCheck().check_file(main_file))
        return unread;
    config.load(main_file);
    if (std::optional<ConfigProblem> problem =
            ConfigCheck(numeric_keys_of(config)).check_file(main_file, warnings))
        return problem;
    const std::string publishing = absolute_normal(
        config.get_string("distserver.dynamic.conf.file", "../conf/distfiles.conf"));
    // A missing publishing file is an empty one to the server.
    if (::access(publishing.c_str(), F_OK) != 0 && errno == ENOENT)
        return std::nullopt;
    return ConfigCheck().check_file(publishing, warnings);
}

}  // namespace tarn
