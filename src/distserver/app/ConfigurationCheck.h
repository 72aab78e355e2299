#pragma once
// distnode's configuration as a whole, checked before it is used: at `distnode --check-config`,
// and before a reload replaces the running settings.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/ConfigCheck.h"

namespace tarn {

// The keys of the main file that distnode reads as whole numbers, learnt by reading every
// setting from `config` once.
ConfigCheck::KeySet numeric_keys_of(const ConfigReader& config);

// The main file, then the publishing settings file it names (resolved as distnode resolves it,
// from the program's directory); the first problem found, or none. The lines the server skips
// (see ConfigCheck) are added to `warnings` when given.
std::optional<ConfigProblem> check_configuration(const std::string& main_file,
                                                 std::vector<ConfigProblem>* warnings = nullptr);

class DistServerApp;

// Every directory and file the server writes under the application's settings (read by
// load_config), as absolute normal paths, sorted, each once: where the state, statistics,
// side files, logs and the crash report go, the directories files are moved to, and the seed
// and collect directories, where the admin port writes a film's settings file beside it and
// moves and deletes films. `program` is the server's own path (its crash report lies beside it);
// `logging_properties` names the log files.
std::vector<std::string> write_paths(const DistServerApp& app, const std::string& program,
                                     const std::string& logging_properties);

// `distnode --check-config`, run from the program's directory: checks the configuration and
// prints each warning to `err`; when it is good, prints the write paths to `out`, one a line,
// and a confirmation to `err`, and returns 0; else prints the first problem to `err` and
// returns 1.
int run_config_check(const std::string& program, std::ostream& out, std::ostream& err);

}  // namespace tarn
