#pragma once
// The file mover: a worker thread that moves files which reached the server through the admin
// port into a seed directory, so that the admin session never waits for a copy of gigabytes.
// Within one file system a move is a rename; across file systems the file is copied beside its
// destination, flushed and renamed over it, and only then is the source removed, so a move that
// fails (a full disk, a read error) leaves the source whole and an existing destination as it
// was. Every request ends in one file move record through the notification pipe; the main
// thread applies it (MvFileResultHandler). At stop, a copy ends at its next chunk without its
// destination, and requests still queued are dropped: their files stay where they are.
//
// The journal (set_journal) keeps every move accepted and not yet ended on disk, written whole
// and flushed before add_file() returns, so an admin answer never promises a move that a stop,
// a kill or a power cut forgets: the next start takes up each move whose source is still there.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/event/PipeWriter.h"

namespace tarn {

struct MvFileRequest {
    std::string source;
    std::string destination;
    ContentId cid{};
    ContentId gcid{};
    uint64_t size = 0;
};

class MvFileThread : public SDThread {
public:
    static constexpr int kQueueCapacity = 1024;
    // How long the thread waits for a request before it looks at its stop event.
    static constexpr int kPopWaitMs = 500;
    static constexpr size_t kCopyChunk = 8192;
    // The journal's name in the data directory.
    static constexpr const char* kJournalName = "pending_moves.dat";

    explicit MvFileThread(PipeWriter writer = nullptr, int capacity = kQueueCapacity);
    ~MvFileThread() override;

    // Start-up only, before start(): keeps the journal of moves at `path` and queues again the
    // moves it holds whose source is still a regular file; the others are dropped from it.
    // Returns the number queued.
    int set_journal(const std::string& path);

    // Queues a move. False for an empty path, a missing identifier, paths too long for a pipe
    // record, or a full queue (the caller keeps the file where it is).
    bool add_file(const std::string& source, const std::string& destination, const uint8_t* cid,
                  const uint8_t* gcid, uint64_t size);
    // True while a queued or running move writes to `path`: a name chosen for another file must
    // not be taken before that move has created it.
    bool is_pending_destination(const std::string& path) const;
    int queued() const { return m_queue.size(); }

    // Processes one request on the calling thread and reports it; the thread body runs it for
    // every popped request. 0 moved, -1 failed.
    int move_file(const MvFileRequest& request);

protected:
    void run() override;
    void wake_for_stop() override { m_queue.release_consumers(); }
    // The rename that is tried first; tests replace it to force the copy.
    virtual int rename_file(const std::string& from, const std::string& to);

private:
    int copy_file(const MvFileRequest& request);
    void report(const MvFileRequest& request, int32_t result);
    // The request no longer writes to its destination; `ended`: its move is over (made or
    // failed), so the journal lets it go too.
    void forget(const MvFileRequest& request, bool ended);
    // Writes the journal of the moves in m_pending, plus `more` when given; true without a
    // journal. Under m_pending_lock.
    bool write_journal(const MvFileRequest* more) const;
    // A request left undone at stop.
    void drop(const MvFileRequest& request);

    SDQueue<MvFileRequest> m_queue;
    const PipeWriter m_writer;             // read by the thread only
    mutable std::mutex m_pending_lock;     // guards m_pending and the journal file
    std::vector<MvFileRequest> m_pending;  // queued and running moves
    std::string m_journal;                 // set before start; empty: no journal
};

}  // namespace tarn
