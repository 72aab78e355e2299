#pragma once
// Runs a piece of a test with every descriptor spent: the open-file limit is lowered to the
// lowest free descriptor number for as long as the object lives.
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>

namespace tarn::test {

class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        // The undefined-behaviour sanitizer checks a stream's dynamic type through a cache it
        // fills on the first check, and filling it needs a descriptor: insert a number into a
        // string stream once while descriptors remain, or the first log line with a number in
        // it is reported as a call on an object of the wrong type.
        {
            std::ostringstream warm;
            warm << 1;
        }
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        const int next_fd = ::dup(0);
        ::close(next_fd);
        rlimit low = m_saved;
        low.rlim_cur = static_cast<rlim_t>(next_fd);
        m_active = next_fd >= 0 && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoFreeDescriptors() { restore(); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

    // True while the limit is lowered.
    bool active() const { return m_active; }
    void restore() {
        if (m_active)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        m_active = false;
    }

private:
    rlimit m_saved{};
    bool m_active = false;
};

}  // namespace tarn::test
