#pragma once
// Which files a hub thread still has queued, so that a file that leaves the catalogue before its
// turn is dropped rather than announced. Producers (the main thread) note what they queue and
// what the catalogue removes; the worker asks before it handles a popped file.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {

class PendingFiles {
public:
    using Key = std::pair<uint64_t, ContentId>;  // file size and CID: one catalogue entry

    // Before the push; dropped() undoes it when the queue refuses the file. A file queued again
    // after its removal is no longer withdrawn.
    void queued(const Key& key);
    void dropped(const Key& key);
    // The file left the catalogue: what is queued for it is skipped. Files not queued leave no
    // trace.
    void withdrawn(const Key& key);
    // A queued file was popped: false when it was withdrawn since.
    bool take(const Key& key);

private:
    std::mutex m_lock;  // guards both members
    std::map<Key, int> m_queued;
    std::set<Key> m_withdrawn;
};

}  // namespace tarn
