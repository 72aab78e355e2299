#pragma once
// What a whole-program test does to a running distnode as its operator and its peers would: admin
// commands on the admin port, distctl, file list passes asked for on the monitor port, and whole
// downloads that say whether the file was served.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommand.h"
#include "common/UniqueFd.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn::test {

// How often `fragment` stands in `text`.
size_t count_of(const std::string& text, const std::string& fragment);

// One command on the node's admin port (127.0.0.1) and its answer; null when none came.
AdminCommandPtr exchange(const AdminCommand& command, int timeout_ms = 20000);

// The result of an answer of the given type; -99 when another answer or none came.
template <typename Answer>
int32_t result_of(const AdminCommandPtr& answer, uint16_t type) {
    if (!answer || answer->type_id() != type)
        return -99;
    return static_cast<int32_t>(static_cast<const Answer&>(*answer).m_result);
}

// The one file the admin port lists for the CID and size (status 0: no answer).
AdminQueryListItem listed(const SharedFile& f);

// Sets the file's priority on the admin port; true when an answer came.
bool modify_status(const SharedFile& f, uint8_t priority, int timeout_ms = 20000);

// A file list query for one file named by its path; the CID is a filler the node must not use.
AdminCmdQueryFileList query_by_path(const std::string& path, uint64_t size);

// distctl against the node; its exit status, and what it printed in `said`.
int distctl_run(std::vector<std::string> args, std::string& said);

// Downloads the whole file through GET (p2p40, by CID) or REQUEST (p2p50, by GCID): "served"
// when the bytes are the file's, "wrong bytes" when others came, "refused" when nothing came.
std::string outcome(DistnodeRun& run, const SharedFile& f, bool p2p40 = false);

// A node whose file list passes come when the test asks for them.
class OperatedNodeTest : public DistnodeRunTest {
protected:
    // Passes come only when a test asks for them.
    static constexpr const char* kQuietUpdater =
        "distserver.seedfile.index.sync.interval.seconds=3600\n";

    void start(const std::string& config);
    // Stops the node with `sig` (a kill when it is not SIGTERM) and starts it again.
    void restart(const std::string& config, int sig = SIGTERM);
    // Asks for a pass on the monitor port and waits until its lists are merged.
    void pass();

    size_t m_passes = 0;
};

// Two addresses on the loopback device of the test's network namespace, for tests of what the
// admin port does with clients by their address. The node's admin port is reached at the first.
class TwoAddressTest : public DistnodeRunTest {
protected:
    static constexpr const char* kFirst = "10.77.0.1";
    static constexpr const char* kSecond = "10.77.0.2";

    void SetUp() override;

    // A connection to the admin port from `source`; invalid when it cannot be made.
    static UniqueFd admin_connection_from(const char* source);
    // True when the admin port answers a file list query from `source`.
    static bool served(const char* source);
    // True when the admin port ends a connection from `source` without a word.
    static bool refused(const char* source);
};

}  // namespace tarn::test
