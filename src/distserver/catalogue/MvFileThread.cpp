/*
 * Moves delivered files to their destinations on a worker thread, keeps a journal of moves not yet
 * done so that a restart takes them up again, and reports each outcome through the pipe as an
 * MvFileResultEx record. add_file checks a request, writes it into the journal under
 * m_pending_lock and then queues it; set_journal replays the journal at start. run pops requests
 * and calls move_file, which renames or copies, reports, and then calls forget to drop the request
 * from m_pending and rewrite the journal. Each rewrite writes m_pending, plus at most one new
 * request, so m_pending and the journal file must change together.
 */
#include "distserver/catalogue/MvFileThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include "common/AtomicFile.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/Text.h"
#include "common/UniqueFd.h"
#include "distserver/catalogue/MvFileResultEx.h"

TARN_CLASS_LOGGER(MvFileThread)

namespace tarn {

namespace {

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A path the journal's lines cannot carry.
bool journal_safe(const std::string& path) {
    // The explicit length 4 keeps the NUL in the set; a plain literal would end at it.
    return path.find_first_of(std::string("\t\n\r\0", 4)) == std::string::npos;
}

// "<CID>\t<GCID>\t<size>\t<source>\t<destination>": false for any other line.
bool parse_journal_line(const std::string& line, MvFileRequest& request) {
    // Example line: 40 hex digits, a tab, 40 hex digits, a tab, "1048576", a tab, the source path,
    // a tab, the destination path.
    const std::vector<std::string> fields = split(line, "\t");
    if (fields.size() != 5 || fields[0].size() != 2 * kIdSize || fields[1].size() != 2 * kIdSize ||
        !hex_decode(fields[0], request.cid.data(), kIdSize) ||
        !hex_decode(fields[1], request.gcid.data(), kIdSize) || fields[3].empty() ||
        fields[4].empty() || fields[2].empty() ||
        fields[2].find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    request.size = std::strtoull(fields[2].c_str(), nullptr, 10);
    request.source = fields[3];
    request.destination = fields[4];
    return true;
}

}  // namespace

MvFileThread::MvFileThread(PipeWriter writer, int capacity)
    : m_queue(capacity), m_writer(std::move(writer)) {}

MvFileThread::~MvFileThread() = default;

int MvFileThread::set_journal(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    // Set first, so the rewrite at the end of this call goes to the same path.
    m_journal = path;
    // A journal refused (a link to a device, a FIFO, a huge file) is logged where it is
    // refused and taken up as an empty one; the rewrite below then puts a sound one in its place.
    std::string text;
    // The return value is not needed: on refusal text stays empty and the loop finds no lines.
    read_regular_file(path, RegularFileLimit::kFileList, text);
    std::istringstream in(text);
    std::string line;
    int queued = 0;
    while (std::getline(in, line)) {
        MvFileRequest request;
        if (!parse_journal_line(line, request))
            continue;
        // A request whose source is no longer a regular file is not added to m_pending, so the
        // rewrite below leaves it out of the journal.
        if (!is_regular_file(request.source)) {
            LOG4CPLUS_INFO(logger(), "journaled move of '" << request.source << "' to '"
                                                           << request.destination
                                                           << "' was made, or its file is gone.");
            continue;
        }
        // A refused push ends the replay; lines after it are not in m_pending, so the rewrite does
        // not carry them over.
        if (!m_queue.push(request, -1))
            break;
        LOG4CPLUS_INFO(logger(), "journaled move of '" << request.source << "' to '"
                                                       << request.destination
                                                       << "' is taken up again.");
        m_pending.push_back(std::move(request));
        ++queued;
    }
    // The rewrite leaves only the well-formed requests that are still pending in the journal.
    if (!write_journal(nullptr))
        LOG4CPLUS_WARN(logger(),
                       "can not rewrite the journal of moves '" << path << "', errno=" << errno);
    return queued;
}

bool MvFileThread::write_journal(const MvFileRequest* more) const {
    // An empty path means no journal is kept, and every write counts as done.
    if (m_journal.empty())
        return true;
    std::string text;
    auto put = [&text](const MvFileRequest& r) {
        // One line per request, in exactly the form parse_journal_line reads back.
        text += hex_encode(r.cid.data(), kIdSize) + "\t" + hex_encode(r.gcid.data(), kIdSize) +
                "\t" + std::to_string(r.size) + "\t" + r.source + "\t" + r.destination + "\n";
    };
    for (const MvFileRequest& r : m_pending)
        put(r);
    if (more != nullptr)
        put(*more);
    return write_file_atomically(m_journal, text);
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
    // A tab or line end in a path would split or break the journal line that carries it.
    if (!journal_safe(source) || !journal_safe(destination)) {
        LOG4CPLUS_WARN(logger(), "a path of the move of '" << source << "' to '" << destination
                                                           << "' holds a tab or a line end.");
        return false;
    }
    // The lock spans the journal write, the push and the append, so concurrent add_file and forget
    // calls keep m_pending and the journal file in step.
    std::lock_guard<std::mutex> guard(m_pending_lock);
    // On disk before the admin port answers.
    if (!write_journal(&request)) {
        LOG4CPLUS_WARN(logger(),
                       "can not write the journal of moves '" << m_journal << "', errno=" << errno);
        return false;
    }
    if (!m_queue.push(request, -1)) {
        // Refused: the next start must not move it either.
        write_journal(nullptr);
        return false;
    }
    m_pending.push_back(std::move(request));
    return true;
}

bool MvFileThread::is_pending_destination(const std::string& path) const {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    // A destination counts as pending from add_file until forget removes the request.
    return std::any_of(m_pending.begin(), m_pending.end(),
                       [&path](const MvFileRequest& r) { return r.destination == path; });
}

void MvFileThread::run() {
    LOG4CPLUS_INFO(logger(), "MvFileThread thread started now.");
    for (;;) {
        MvFileRequest request;
        // The timed pop lets the loop notice a stop while the queue is idle; wait_stop(0) only
        // checks and does not wait.
        if (!m_queue.pop(request, kPopWaitMs)) {
            if (wait_stop(0))
                break;
            continue;
        }
        if (stop_requested()) {
            // A stop must not wait for copies of gigabytes: what is still queued stays where
            // it is, where the next file list pass finds it.
            drop(request);
            // drop calls forget with ended false, so every dropped request keeps its journal line
            // and is taken up again at the next start.
            while (m_queue.pop(request, -1))
                drop(request);
            break;
        }
        LOG4CPLUS_INFO(logger(), "m_file_list->pop file: " << request.source
                                                           << " dpath : " << request.destination);
        try {
            // An exception from one move is logged and the loop goes on to the next request.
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
    // result starts at -1, so a missing source and a refused rename both report failure.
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
    // A copy the stop cut short is taken up again at the next start.
    forget(request, result == 0 || !stop_requested());
    return result;
}

void MvFileThread::forget(const MvFileRequest& request, bool ended) {
    std::lock_guard<std::mutex> guard(m_pending_lock);
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&request](const MvFileRequest& r) {
        // Requests are matched by source and destination together; the identifiers are not
        // compared.
        return r.source == request.source && r.destination == request.destination;
    });
    if (it == m_pending.end())
        return;
    m_pending.erase(it);
    // With ended false the request leaves m_pending, but the journal file is not rewritten here,
    // so its line stays on disk.
    if (ended && !write_journal(nullptr))
        LOG4CPLUS_WARN(logger(), "can not rewrite the journal of moves '" << m_journal
                                                                          << "', errno=" << errno);
}

void MvFileThread::drop(const MvFileRequest& request) {
    LOG4CPLUS_WARN(logger(), "MvFileThread stopped before moving '"
                                 << request.source << "' to '" << request.destination
                                 << "', the file stays where it is until the next start.");
    forget(request, false);
}

int MvFileThread::copy_file(const MvFileRequest& request) {
    // The file may have been swapped for a FIFO since it was looked at.
    UniqueFd in = open_regular_file(request.source, RegularFileLimit::kContent);
    AtomicFileWriter out;
    if (!in || !out.open(request.destination)) {
        LOG4CPLUS_WARN(logger(), "open '" << request.source << "' or create '"
                                          << request.destination << "' failed, errno=" << errno);
        return -1;
    }
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A read cut short by a signal is retried rather than counted as a read error.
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
    // The source is closed before the commit and the unlink.
    in.reset();
    if (!out.commit()) {
        LOG4CPLUS_WARN(logger(), "write error bufsize = 0 errno = " << errno);
        return -1;
    }
    // After the commit the destination is whole, so failing to remove the source is only logged
    // and the move still counts as a success, with the data in both places.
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
    // The writer must take every byte in one call; a short write counts as a failure, and the
    // record is not sent again.
    if (!m_writer || bytes.empty() ||
        m_writer(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) {
        LOG4CPLUS_WARN(logger(), "write MvFileThread result to pipe failed, errno=" << errno);
    }
}

}  // namespace tarn
