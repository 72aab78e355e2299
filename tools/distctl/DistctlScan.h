#pragma once
// distctl scan and scan-rate: the loopback monitor port of a server on this machine.
#include <ostream>

#include "distctl/DistctlOptions.h"

namespace tarn::distctl {

// Prints the scan progress record once.
int run_scan_rate(const Options& options, std::ostream& out, std::ostream& err);

// Asks for a scan and follows it until the server's file list updater is idle again.
// `terminal_columns` above 0: standard output is a terminal that wide, and one progress line
// is redrawn in place; otherwise a line is printed whenever the scan moves to another file.
int run_scan(const Options& options, std::ostream& out, std::ostream& err, int terminal_columns);

}  // namespace tarn::distctl
