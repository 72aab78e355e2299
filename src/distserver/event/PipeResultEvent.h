#pragma once
// Main-thread reader of the notification pipe: collects the bytes the workers wrote, cuts them
// into records (a record that arrives in pieces is kept until it is complete) and hands each
// record to the handler of its type.
#include <functional>
#include <string>

#include "distserver/event/IEventCallback.h"
#include "distserver/event/PipeRecords.h"

namespace tarn {

class PipeResultEvent : public DefaultEventCallBack {
public:
    using SendFileHandler = std::function<void(const SendFileResult&)>;
    using FileListUpdateHandler = std::function<void(const FileListUpdateResult&)>;
    using PeerCountHandler = std::function<void(const PeerCountResult&)>;
    using MvFileHandler = std::function<void(const MvFileResultEx&)>;

    int handle_read(int fd, event_info* info) override;

    // The module that writes a record type installs the main-thread handling of it. A record
    // without a handler is logged and dropped.
    void set_sendfile_handler(SendFileHandler h) { m_on_sendfile = std::move(h); }
    void set_filelist_update_handler(FileListUpdateHandler h) { m_on_filelist = std::move(h); }
    void set_peer_count_handler(PeerCountHandler h) { m_on_peer_count = std::move(h); }
    void set_mvfile_handler(MvFileHandler h) { m_on_mvfile = std::move(h); }

    // Bytes of an incomplete record waiting for the rest.
    size_t pending_bytes() const { return m_pending.size(); }

private:
    // Handles every complete record at the front of m_pending.
    void dispatch_complete_records();
    // Size of the record at the front, 0 when more bytes are needed to tell.
    size_t front_record_size() const;

    std::string m_pending;
    // Bytes of an oversized file-move body still to be thrown away.
    size_t m_discard = 0;
    SendFileHandler m_on_sendfile;
    FileListUpdateHandler m_on_filelist;
    PeerCountHandler m_on_peer_count;
    MvFileHandler m_on_mvfile;
};

}  // namespace tarn
