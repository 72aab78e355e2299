#pragma once
// A fake hub for tests: a real TCP server on 127.0.0.1 (kernel-chosen port) on its own thread
// that reads hub-protocol messages, decrypts them with the codec under test, records what it
// received and answers each command as configured: with a prepared reply, by closing the
// connection, or by staying silent. One connection may carry several commands; several
// connections are served at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackWakeSocket.h"

namespace tarn::test {

class FakeP2SServer {
public:
    using Bytes = std::vector<uint8_t>;

    // How received messages are read: "p2s" (versions 40 to 50, named below 50, typed at 50) or
    // "p2ps" (versions 50 to 99, an id byte first).
    enum class Dialect { p2s, p2ps };

    struct Reply {
        enum class Action { answer, close, silent };
        Action action = Action::close;
        Bytes message;  // header and (encrypted) body, sent as they are
        // An answer sent only this long after the command arrived (the connection reads
        // nothing meanwhile).
        std::chrono::milliseconds delay{0};

        static Reply close_connection();
        // Reads on without answering; the client runs into its time-out.
        static Reply stay_silent();
        static Reply raw(Bytes message);
        // A name-identified answer, encrypted from version 41 on: "COUNTPEERRCRESP" and so on.
        static Reply p2s_named(const std::string& name, const Bytes& params, int32_t version = 41);
        // A type-identified answer at version 50 ("INSERTBCIDRESP" 2014, "QUERYVERRESP" 202).
        static Reply p2s_typed(int type_id, const Bytes& params, uint32_t tag = 0);
        // A p2ps answer: the id byte and the parameters (54 with one result byte for REPORTRCLIST).
        static Reply p2ps(uint8_t type_id, const Bytes& params, int32_t version = 53);
        static Reply late(Reply reply, std::chrono::milliseconds delay);
    };

    struct Received {
        int32_t version = 0;
        uint32_t sequence = 0;
        std::string name;  // name-identified commands; empty otherwise
        int type_id = -1;  // typed p2s commands and p2ps commands; -1 for named ones
        uint32_t tag = 0;  // typed p2s commands: the first body word
        Bytes body;        // the whole decrypted body
        Bytes params;      // what follows the name, the type id or the id byte
    };

    explicit FakeP2SServer(Dialect dialect = Dialect::p2s);
    ~FakeP2SServer();
    FakeP2SServer(const FakeP2SServer&) = delete;
    FakeP2SServer& operator=(const FakeP2SServer&) = delete;

    uint16_t port() const { return m_listener.port(); }
    static std::string address() { return "127.0.0.1"; }

    // The reply to commands of a name or a type id; other commands get the default reply,
    // which closes the connection until it is set.
    void set_reply(const std::string& name, Reply reply);
    void set_reply(int type_id, Reply reply);
    void set_default_reply(Reply reply);
    // Chooses the reply of every command from what it carries (called under the server's
    // lock, in arrival order); replaces the replies by name, type and default.
    void set_responder(std::function<Reply(const Received&)> responder);

    std::vector<Received> received() const;
    size_t received_count() const;
    size_t connection_count() const;
    // Messages that broke the protocol (bad header, length, padding or name); each closes its
    // connection.
    size_t rejected_count() const;
    // Waits until `count` commands have been received; false at the deadline.
    bool wait_for_received(size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for_connections(size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Closes every connection and ends the threads; the destructor calls it.
    void stop();

private:
    void accept_loop();
    void serve(int fd);
    bool parse(Received& r) const;
    Reply reply_for(const Received& r) const;

    Dialect m_dialect;
    LoopbackWakeSocket m_listener;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;  // guards everything below
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<int> m_connections;  // closed by stop(), after their threads ended
    std::vector<std::thread> m_servers;
    std::vector<Received> m_received;
    size_t m_rejected = 0;
    std::map<std::string, Reply> m_named_replies;
    std::map<int, Reply> m_typed_replies;
    Reply m_default_reply;
    std::function<Reply(const Received&)> m_responder;
};

}  // namespace tarn::test
