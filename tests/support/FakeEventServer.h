#pragma once
// An event server that records registrations instead of running a loop, so that a handler's
// sockets and time-outs can be read after each step; it can be told to refuse registrations.
#include <map>
#include <utility>
#include <vector>

#include "distserver/event/IOEventServer.h"

namespace tarn::test {

class FakeEventServer : public IOEventServer {
public:
    bool add_event(int fd, int type, const event_info* info) override {
        if (refuse) {
            return false;
        }
        registered[fd] = {type, info->timeout};
        callbacks[fd] = info->callback;
        return true;
    }
    bool add_timer(const event_info*) override { return true; }
    bool del_event(int, int) override { return true; }
    bool notify_fd_closed(int fd) override {
        registered.erase(fd);
        closed.push_back(fd);
        return true;
    }
    void run() override {}
    void exit_loop() override { exited = true; }

    bool refuse = false;
    bool exited = false;
    std::map<int, std::pair<int, int>> registered;  // fd -> (type, timeout)
    std::map<int, IEventCallback*> callbacks;
    std::vector<int> closed;
};

}  // namespace tarn::test
