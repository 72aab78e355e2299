#pragma once
// Main-thread reader of the notification pipe: collects the bytes the workers wrote, cuts them
// into records (a record that arrives in pieces is kept until it is complete) and hands each
// record to the kind registered for its type word. The kinds belong to the subsystems that
// write them; this reader only moves bytes.
#include <cstdint>
#include <map>
#include <string>

#include "distserver/event/IEventCallback.h"
#include "distserver/event/PipeRecordKind.h"

namespace tarn {

class NotifyPipe;

class PipeResultEvent : public DefaultEventCallBack {
public:
    int handle_read(int fd, event_info* info) override;

    // Start-up, before the pipe is read. False (logged) for a kind without a measure or a type
    // word already taken. A type word nobody registered is stepped over, four bytes at a time.
    bool register_kind(PipeRecordKind kind);

    // Shutdown, once every writer has ended and the loop no longer reads: takes what the pipe
    // still holds, up to the bytes its writers wrote, and discards each record instead of
    // handling it, so that what a record owns is released. An incomplete record left at the end
    // is dropped. Never waits longer than a second for bytes still on their way.
    void drain(const NotifyPipe& pipe);

    // Bytes of an incomplete record waiting for the rest.
    size_t pending_bytes() const { return m_pending.size(); }

private:
    // Adds bytes read from the pipe, stepping over what is left of an oversized record, and
    // handles (or discards) every record now complete. The number of records so passed on.
    size_t take(const char* data, size_t length, bool discard);
    // Size of the record at the front, 0 when more bytes are needed to tell; its kind or null.
    size_t front_record_size(const PipeRecordKind*& kind) const;

    std::map<uint32_t, PipeRecordKind> m_kinds;  // start-up only, then read
    std::string m_pending;
    // Bytes of an oversized record still to be thrown away as they arrive.
    size_t m_skip = 0;
    // Every byte read from the pipe since it was made; the drain reads up to what was written.
    uint64_t m_read = 0;
};

}  // namespace tarn
