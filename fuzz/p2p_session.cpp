// One peer session as the event handler drives it: the input is what the peer sends, and the
// session reads it, answers each command (handshake against a catalogue holding one film,
// block allowance, requests served by a real send-file worker) and writes its answers to a peer
// that reads them away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "common/AppClock.h"
#include "common/DynamicConfiguration.h"
#include "common/PeerId.h"
#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PPeerLists.h"
#include "distserver/upload/P2PSession.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSchedulePolicy.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

namespace {

// Size of the catalogue's one film: the fixture writes exactly this many bytes, and AllowAll's
// upload cap is 100 times it, 30,000,000 bytes.
constexpr uint64_t kFileSize = 300000;

// Peer history kept in two maps, so a lookup answers only from what the session stored during this
// input; the NAT type is never known and the session count is always 1.
class MapPeerLists : public P2PPeerLists {
public:
    bool get_refused_times(uint64_t key, uint16_t& times) override {
        return find(refused, key, times);
    }
    void put_refused_times(uint64_t key, uint16_t times) override { refused[key] = times; }
    bool get_recent_peer(uint32_t a, uint64_t& t) override { return find(recent, a, t); }
    void put_recent_peer(uint32_t a, uint64_t t) override { recent[a] = t; }
    bool get_nat_type(uint32_t, uint8_t&) override { return false; }
    int32_t session_count() override { return 1; }
    void clear() {
        refused.clear();
        recent.clear();
    }

private:
    // On a missing key this returns false and leaves `out` as the caller set it.
    template <typename M, typename K, typename V>
    static bool find(const M& map, const K& key, V& out) {
        auto it = map.find(key);
        if (it == map.end())
            return false;
        out = it->second;
        return true;
    }
    std::map<uint64_t, uint16_t> refused;
    std::map<uint32_t, uint64_t> recent;
};

// A policy that accepts every connection and allows each film the same fixed upload cap.
struct AllowAll : UploadSchedulePolicy {
    bool allow_new_connection() override { return true; }
    uint64_t calc_max_upload_bytes(bool, bool, SeedFileInfo*) override { return 100 * kFileSize; }
};

// Results of the send-file worker, handed to the fuzzing thread.
class Results {
public:
    // Called from the pool's callback on the worker thread; appends under the lock and wakes the
    // fuzzing thread waiting in take.
    void put(const SendFileResult& r) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_results.push_back(r);
        m_cv.notify_all();
    }
    // Waits up to 30 seconds and hands results out in arrival order; false means none came, which
    // the caller turns into a trap.
    bool take(SendFileResult& out) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_cv.wait_for(lock, std::chrono::seconds(30), [this] { return !m_results.empty(); }))
            return false;
        out = m_results.front();
        m_results.pop_front();
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<SendFileResult> m_results;
};

// Members are built in declaration order, and that order matters: the clock before the settings
// that point at it, the settings before the catalogue, results before the pool whose callback
// fills it, and everything before the context that refers to it.
struct Fixture {
    static std::shared_ptr<CatalogueSettings> make_settings(AppClock& clock) {
        // Steady and wall time are pinned to the same fixed second, so time-based checks in the
        // session behave alike on every input.
        clock.set_steady_seconds(1796083200);
        clock.set_wall(1796083200);
        auto settings = std::make_shared<CatalogueSettings>();
        settings->clock = &clock;
        return settings;
    }

    Fixture() {
        // Byte i of the film is (i * 7 + 3) % 251, so byte 0 is 3, byte 1 is 10 and byte 36 is 4,
        // which keeps the content from being constant.
        std::string content(kFileSize, '\0');
        for (uint64_t i = 0; i < kFileSize; ++i)
            content[i] = static_cast<char>((i * 7 + 3) % 251);
        fuzz::ScratchDir& dir = fuzz::ScratchDir::get();
        const std::string film = dir.write("a.rmvb", content.data(), content.size());
        // cid is 0x11 followed by 19 zero bytes; gcid is 0x22 followed by 19 bytes of 0xEE.
        uint8_t cid[20] = {0x11};
        uint8_t gcid[20];
        std::fill(gcid, gcid + 20, 0xEE);
        gcid[0] = 0x22;
        catalogue.add_seedfile(
            std::make_unique<SeedFileInfo>("666", film, kFileSize, cid, gcid, false, settings),
            false);
        dyna.add(film, true);
        listen_addr.sin_family = AF_INET;
        listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof listen_addr;
        // listen_addr starts with port 0, so the kernel picks a free loopback port and getsockname
        // writes it back for the connect in each run.
        if (!listener ||
            ::bind(listener.get(), reinterpret_cast<sockaddr*>(&listen_addr), len) != 0 ||
            ::listen(listener.get(), 4) != 0 ||
            ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&listen_addr), &len) != 0)
            std::abort();
        pool.start();
    }

    UniqueFd listener{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in listen_addr{};
    AppClock clock;
    std::shared_ptr<CatalogueSettings> settings = make_settings(clock);
    UploadSettings upload_settings;
    SeedFileList catalogue{settings};
    AllowAll policy;
    Results results;
    SendFileThreadPool pool{upload_settings, [this](const SendFileResult& r) { results.put(r); },
                            clock};
    // 23 is the length of the text written, newline included.
    DynamicConfiguration dyna{
        fuzz::ScratchDir::get().write("distfiles.conf", "distfiles.pub.active=1\n", 23)};
    UploadStatRecord stat;
    MapPeerLists peers;
    SpeedLevel speed_level{clock};
    PeerIdCache peer_ids;
    UploadContext context{upload_settings, clock,       catalogue, policy, pool, dyna, stat,
                          peers,           speed_level, peer_ids};
};

// Never destroyed: the send-file worker runs until the process ends.
Fixture& fixture() {
    static Fixture* instance = new Fixture;
    return *instance;
}

// Reads whatever the session has written so far and returns as soon as nothing is queued, so the
// session's later writes find room.
void drain(int fd) {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    Fixture& f = fixture();
    // Peer history from the previous input is dropped, so one input's refusals and recent visits
    // do not shape the next.
    f.peers.clear();
    // TCP, as on the upload port: the worker's socket options are TCP's.
    UniqueFd peer(::socket(AF_INET, SOCK_STREAM, 0));
    if (!peer || ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&f.listen_addr),
                           sizeof f.listen_addr) != 0)
        __builtin_trap();
    // The connect above has already completed into the listen backlog, so this accept does not
    // wait.
    UniqueFd server(::accept(f.listener.get(), nullptr, nullptr));
    if (!server)
        __builtin_trap();
    ::fcntl(server.get(), F_SETFL, O_NONBLOCK);
    // A 1 MiB send buffer lets an input of at most 65536 bytes go out in one non-blocking send; if
    // nothing can be sent, the input is dropped.
    const int room = 1 << 20;
    ::setsockopt(peer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (size > 0 && ::send(peer.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
        return 0;
    {
        // The session is scoped so it is destroyed before the peer and server sockets declared
        // above close.
        P2PSession session(server.get(), htonl(0x7F000001), f.context);
        // What the event handler does, bounded: read, answer, wait for the worker or for room.
        int r = session.recv_all(server.get());
        // At most 64 rounds, and any negative result ends the loop.
        for (int round = 0; r >= 0 && round < 64; ++round) {
            if (session.is_waiting_sendfile_ret()) {
                SendFileResult result;
                if (!f.results.take(result))
                    __builtin_trap();  // a request handed to the worker must come back
                r = session.on_sendfile_result(result);
            } else if (session.has_received_cmds()) {
                r = session.handle_requests();
            } else {
                r = session.recv_all(server.get());
                // Nothing new arrived and nothing is left to handle, so the input is used up.
                if (r == 0 && !session.has_received_cmds())
                    break;
            }
            drain(peer.get());
            // The session is given the chance to flush only after a step that returned 0 and left
            // nothing with the worker.
            if (r == 0 && !session.is_waiting_sendfile_ret())
                r = session.on_fd_writable();
        }
        session.update_seedfile_stat();
        // A request still with the worker comes back before the session may go.
        if (session.is_waiting_sendfile_ret()) {
            SendFileResult result;
            drain(peer.get());
            // The result must be taken here: the queue outlives the session, and a result left
            // behind would be taken by the next input's session.
            if (!f.results.take(result))
                __builtin_trap();
        }
    }
    return 0;
}
