// One pass of the main thread's event loop with one ready socket among N idle ones, for both
// event servers: what a pass costs as the number of registered peers grows, and what the
// peer handler's pattern (a one-shot read registration renewed in every callback) adds.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/Logging.h"
#include "distserver/event/EventLoop.h"

namespace tarn {
namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~Pair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

// Reads the byte that made the socket readable; renews a one-shot registration when asked.
class Reader : public DefaultEventCallBack {
public:
    explicit Reader(int type) : m_type(type) {}
    int handle_read(int fd, event_info* info) override {
        char c;
        benchmark::DoNotOptimize(::read(fd, &c, 1));
        ++reads;
        if ((m_type & EV_PERSIST) == 0) {
            get_event_server()->add_event(fd, m_type, info);
        }
        return 1;
    }
    long reads = 0;

private:
    int m_type;
};

template <EventLoop::Mechanism M>
void run_passes(benchmark::State& state, int type) {
    const int idle = static_cast<int>(state.range(0));
    auto clock = [] { return int64_t{1'000'000'000}; };
    EventLoop server(M, clock, clock);
    Reader reader(type);
    event_info info;
    info.timeout = 60000;
    info.callback = &reader;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i <= idle; ++i) {
        pairs.push_back(std::make_unique<Pair>());
        if (!server.add_event(pairs.back()->fd[0], type, &info)) {
            state.SkipWithError("registration refused");
            return;
        }
    }
    const int active_writer = pairs.back()->fd[1];
    for (auto _ : state) {
        benchmark::DoNotOptimize(::write(active_writer, "x", 1));
        server.process_events();
    }
    if (reader.reads != static_cast<long>(state.iterations())) {
        state.SkipWithError("a pass missed the ready socket");
    }
    state.counters["idle_sockets"] = idle;
}

template <EventLoop::Mechanism M>
void BM_PassPersistent(benchmark::State& state) {
    run_passes<M>(state, EV_READ | EV_PERSIST);
}
template <EventLoop::Mechanism M>
void BM_PassOneShotRenewed(benchmark::State& state) {
    run_passes<M>(state, EV_READ);
}

constexpr EventLoop::Mechanism Select = EventLoop::Mechanism::Select;
constexpr EventLoop::Mechanism Epoll = EventLoop::Mechanism::Epoll;

// The select table holds 64 sockets in all.
BENCHMARK_TEMPLATE(BM_PassPersistent, Select)->Arg(8)->Arg(60);
BENCHMARK_TEMPLATE(BM_PassPersistent, Epoll)->Arg(8)->Arg(60)->Arg(1000)->Arg(4000);
BENCHMARK_TEMPLATE(BM_PassOneShotRenewed, Select)->Arg(8)->Arg(60);
BENCHMARK_TEMPLATE(BM_PassOneShotRenewed, Epoll)->Arg(8)->Arg(60)->Arg(1000)->Arg(4000);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
    tarn::init_console_logging(log4cplus::WARN_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
