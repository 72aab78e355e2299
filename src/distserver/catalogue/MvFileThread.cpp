#include "distserver/catalogue/MvFileThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "common/AtomicFile.h"
#include "common/Logging.h"
#include "common/UniqueFd.h"
#include "distserver/catalogue/MvFileResultEx.h"

TARN_CLASS_LOGGER(MvFileThread)

namespace tarn {

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

MvFileThread::MvFileThread(PipeWriter writer, int capacity)
    : m_queue(capacity), m_writer(std::move(writer)) {}

MvFileThread::~MvFileThread() = default;

void MvFileThread::set_pipe_writer(PipeWriter writer) {
    m_writer = std::move(writer);
}

bool MvFileThread::add_file(const std::string& source, const std::string& destination,
                            const uint8_t* cid, const uint8_t* gcid, uint64_t size) {
    LOG4CPLUS_DEBUG(logger(), "MvFileThread add_file is: " << source << " mv to : " << destination);
    if (size % 1000 != 0) {
        LOG4CPLUS_WARN(logger(), "!!!!!!!!!!!!!!!!!!!!!!!!!!!!  filesize = "
                                     << size << " sfilename = " << source
                                     << " dfilename = " << destination);
    }
    if (source.empty() || destination.empty() || cid == nullptr || gcid == nullptr) {
        return false;
    }
    MvFileRequest request;
    request.source = source;
    request.destination = destination;
    std::memcpy(request.cid.data(), cid, kIdSize);
    std::memcpy(request.gcid.data(), gcid, kIdSize);
    request.size = size;
    // A move whose result cannot be reported would leave a file the catalogue never learns of.
    MvFileResultEx probe;
    probe.m_source = source;
    probe.m_destination = destination;
    probe.m_cid.assign(kIdSize, '\0');
    probe.m_gcid.assign(kIdSize, '\0');
    if (encode_pipe_record(probe).empty()) {
        LOG4CPLUS_WARN(
            logger(), "paths too long for a file move record: " << source << " -> " << destination);
        return false;
    }
    std::lock_guard<std::mutex> guard(m_pending_lock);
    if (!m_queue.push(request, -1))
        return false;
    m_pending.insert(destination);
    return true;
}

bool MvFileThread::is_pending_destination(const std::string& path) const {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    return m_pending.count(path) != 0;
}

void MvFileThread::run() {
    LOG4CPLUS_INFO(logger(), "MvFileThread thread started now.");
    for (;;) {
        MvFileRequest request;
        if (!m_queue.pop(request, kPopWaitMs)) {
            if (wait_stop(0))
                break;
            continue;
        }
        if (stop_requested()) {
            // A stop must not wait for copies of gigabytes: what is still queued stays where
            // it is, where the next file list pass finds it.
            drop(request);
            while (m_queue.pop(request, -1))
                drop(request);
            break;
        }
        LOG4CPLUS_INFO(logger(), "m_file_list->pop file: " << request.source
                                                           << " dpath : " << request.destination);
        try {
            move_file(request);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger(), "MvFileThread catch a error. " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger(), "MvFileThread catch a error.");
        }
    }
    LOG4CPLUS_INFO(logger(), "MvFileThread thread stopped!.");
}

int MvFileThread::rename_file(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str());
}

int MvFileThread::move_file(const MvFileRequest& request) {
    int32_t result = -1;
    if (!is_regular_file(request.source)) {
        LOG4CPLUS_WARN(logger(), "source file '" << request.source << "' not exists.");
    } else if (rename_file(request.source, request.destination) == 0) {
        result = 0;
    } else if (errno != EXDEV) {
        LOG4CPLUS_WARN(logger(), "rename '" << request.source << "' to '" << request.destination
                                            << "' failed, errno=" << errno);
    } else {
        result = copy_file(request);
    }
    report(request, result);
    forget(request);
    return result;
}

void MvFileThread::forget(const MvFileRequest& request) {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    auto it = m_pending.find(request.destination);
    if (it != m_pending.end())
        m_pending.erase(it);
}

void MvFileThread::drop(const MvFileRequest& request) {
    LOG4CPLUS_WARN(logger(), "MvFileThread stopped before moving '"
                                 << request.source << "' to '" << request.destination
                                 << "', the file stays where it is.");
    forget(request);
}

int MvFileThread::copy_file(const MvFileRequest& request) {
    UniqueFd in(::open(request.source.c_str(), O_RDONLY | O_CLOEXEC));
    AtomicFileWriter out;
    if (!in || !out.open(request.destination)) {
        LOG4CPLUS_WARN(logger(), "open '" << request.source << "' or create '"
                                          << request.destination << "' failed, errno=" << errno);
        return -1;
    }
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A copy cut short by a read error is no copy: the source stays where it is.
            LOG4CPLUS_WARN(logger(), "read error and errno = " << errno);
            return -1;
        }
        if (n == 0)
            break;
        // The stop waits for this thread; the source is still whole, and the writer removes
        // the partial copy as it goes.
        if (stop_requested()) {
            LOG4CPLUS_WARN(logger(),
                           "MvFileThread stopped while copying '"
                               << request.source << "' to '" << request.destination
                               << "', the copy is removed and the file stays where it is.");
            return -1;
        }
        if (!out.write(buffer.data(), static_cast<size_t>(n))) {
            LOG4CPLUS_WARN(logger(), "write error bufsize = " << n << " errno = " << errno);
            return -1;
        }
    }
    in.reset();
    if (!out.commit()) {
        LOG4CPLUS_WARN(logger(), "write error bufsize = 0 errno = " << errno);
        return -1;
    }
    if (::unlink(request.source.c_str()) != 0 && errno != ENOENT) {
        LOG4CPLUS_WARN(logger(), "remove file '" << request.source << "' failed, errno=" << errno);
    }
    return 0;
}

void MvFileThread::report(const MvFileRequest& request, int32_t result) {
    // The stop comes after the event loop has ended: nobody reads the pipe any more, and a full
    // pipe would hold this thread, and the stop, for good. The file is whole in one place.
    if (stop_requested()) {
        LOG4CPLUS_WARN(logger(), "MvFileThread result not reported at stop, the file is '"
                                     << (result == 0 ? request.destination : request.source)
                                     << "'.");
        return;
    }
    MvFileResultEx record;
    record.m_result = result;
    record.m_source = request.source;
    record.m_destination = request.destination;
    record.m_file_size = request.size;
    record.m_cid.assign(reinterpret_cast<const char*>(request.cid.data()), kIdSize);
    record.m_gcid.assign(reinterpret_cast<const char*>(request.gcid.data()), kIdSize);
    const std::string bytes = encode_pipe_record(record);
    if (!m_writer || bytes.empty() || !m_writer(bytes)) {
        LOG4CPLUS_WARN(logger(), "write MvFileThread result to pipe failed, errno=" << errno);
    }
}

}  // namespace tarn
