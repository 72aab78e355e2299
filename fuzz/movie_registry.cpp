// Answers of the movie registry, read by the real client over a loopback connection: a server
// thread in this process hands each connection the current input and closes its side. The
// first byte picks the call, so that each answer reader is reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/ConfigReader.h"
#include "distserver/hub/MovieUnionClient.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

namespace {

class AnswerServer {
public:
    AnswerServer() {
        m_listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (!m_listener || ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(m_listener.get(), 8) != 0 ||
            ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            std::abort();
        m_port = ntohs(addr.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    uint16_t port() const { return m_port; }
    void set_answer(std::string answer) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answer = std::move(answer);
    }

private:
    void serve() {
        for (;;) {
            UniqueFd peer(::accept(m_listener.get(), nullptr, nullptr));
            if (!peer)
                continue;
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                answer = m_answer;
            }
            size_t sent = 0;
            while (sent < answer.size()) {
                const ssize_t n =
                    ::send(peer.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            ::shutdown(peer.get(), SHUT_WR);
            // Read the request away until the client closes, so that closing sends no reset.
            char buf[4096];
            while (::recv(peer.get(), buf, sizeof buf, 0) > 0) {
            }
        }
    }

    UniqueFd m_listener;
    uint16_t m_port = 0;
    std::mutex m_mutex;
    std::string m_answer;
};

// Never destroyed: its thread serves until the process ends.
AnswerServer& server() {
    static AnswerServer* instance = new AnswerServer;
    return *instance;
}

const MovieUnionClient& client() {
    static const MovieUnionClient instance = [] {
        ConfigReader config;
        config.set_string("distserver.movie.union.server.ip", "127.0.0.1");
        config.set_int("distserver.movie.union.server.port", server().port());
        return MovieUnionClient(config, MovieUnionClient::Timeouts{2000, 2000});
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    client();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536)
        return 0;
    server().set_answer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string key = "0123456789ABCDEF";
    switch (data[0] % 4) {
        case 0: {
            int32_t mid = -1;
            client().get_mid_of_movie(key, "/films/a.rmvb", "http://h/a.rmvb", std::string(40, 'A'),
                                      300000, 3600, mid);
            break;
        }
        case 1:
            client().drop_mid_of_movie(key, 4711);
            break;
        case 2:
            client().notice_service_on(key);
            break;
        default:
            client().notice_service_off(key);
            break;
    }
    // The body parser on its own, without the header the client checks first.
    uint32_t mid = 0;
    (void)MovieUnionClient::find_movie_id(data + 1, size - 1, mid);
    return 0;
}
