#pragma once
// One run of distctl: parse the command line, talk to the admin port (or, for scan and
// scan-rate, the loopback monitor port), print, and give the exit status.
//
// Exit status: the server's result code when it answered (0 success; 1 to 62 as the server
// gave it; 63 for any other result, negative ones included), or one of the codes below when no
// usable answer came. delete, whose answer is always 0, exits with what became of the file: 0
// deleted, 1 unknown to the server, 2 still in service, 3 a candidate.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "distctl/DistctlRequests.h"

namespace tarn::distctl {

enum ExitCode {
    kExitOk = 0,
    kExitOtherResult = 63,
    kExitUsage = 64,
    kExitData = 65,         // the server's data does not give what the command needs
    kExitNoInput = 66,      // publish: the file cannot be read here
    kExitUnavailable = 69,  // refused, unreachable, unknown host
    kExitClosed = 74,       // the connection was closed or failed before a whole answer
    kExitTimedOut = 75,
    kExitInvalidAnswer = 76,  // an answer that is not a valid frame or not the one expected
};

// Computes CID, GCID and size of a local file; false with a reason when it cannot.
using FileIdentifier =
    std::function<bool(const std::string& path, FileIds& ids, std::string& reason)>;

// `args` are the arguments after the program name. `identify` is used by `publish` when the
// identifiers are not given as options. `terminal_columns` above 0 says that `out` is a terminal
// that wide (`scan` then redraws one progress line).
int run_distctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const FileIdentifier& identify, int terminal_columns = 0);

}  // namespace tarn::distctl
