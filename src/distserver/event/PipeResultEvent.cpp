#include "distserver/event/PipeResultEvent.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(PipeResultEvent)

namespace tarn {

namespace {

constexpr int kMaxReadsPerEvent = 16;

}  // namespace

int PipeResultEvent::handle_read(int fd, event_info*) {
    LOG4CPLUS_DEBUG(logger(), "pipe fd " << fd << " is readable now.");
    char chunk[4096];
    // Busy writers must not keep the loop here: what is left is read on the next pass.
    for (int reads = 0; reads < kMaxReadsPerEvent; ++reads) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            size_t offset = 0;
            if (m_discard > 0) {
                offset = std::min(m_discard, static_cast<size_t>(n));
                m_discard -= offset;
            }
            m_pending.append(chunk + offset, static_cast<size_t>(n) - offset);
            dispatch_complete_records();
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_pending.empty()) {
                LOG4CPLUS_DEBUG(logger(), "read pipe result, " << m_pending.size()
                                                               << " bytes wait for the rest");
            }
            return 0;
        }
        // The write end lives as long as the process, so this only happens when the pipe is
        // broken; stop watching it rather than spin on an endless end-of-stream.
        if (n == 0) {
            LOG4CPLUS_WARN(logger(), "read pipe result, but return 0 (EOF)!!");
        } else {
            LOG4CPLUS_ERROR(logger(), "read pipe result failed, errno=" << errno);
        }
        if (get_event_server() != nullptr) {
            get_event_server()->notify_fd_closed(fd);
        }
        return -1;
    }
    return 0;
}

size_t PipeResultEvent::front_record_size() const {
    if (m_pending.size() < kPipeTypeSize) {
        return 0;
    }
    switch (load_le32(m_pending.data())) {
        case kPipeSendFileResult:
            return kSendFileResultSize;
        case kPipeFileListUpdateResult:
            return kFileListUpdateResultSize;
        case kPipePeerCountResult:
            return kPeerCountResultSize;
        case kPipeMvFileResult:
            if (m_pending.size() < kMvFileHeaderSize) {
                return 0;
            }
            return kMvFileHeaderSize + size_t(load_le32(m_pending.data() + kPipeTypeSize));
        default:
            return kPipeTypeSize;
    }
}

void PipeResultEvent::dispatch_complete_records() {
    for (;;) {
        const size_t size = front_record_size();
        if (size == 0) {
            return;
        }
        const uint32_t type = load_le32(m_pending.data());
        if (type == kPipeMvFileResult && size - kMvFileHeaderSize > kMvFileBodyMax) {
            const size_t body_length = size - kMvFileHeaderSize;
            LOG4CPLUS_WARN(logger(),
                           "read length error length = " << body_length << " ret = " << 0);
            // Skip the body as it arrives so that the next record is found where it starts.
            const size_t drop = std::min(m_pending.size() - kMvFileHeaderSize, body_length);
            m_discard = body_length - drop;
            m_pending.erase(0, kMvFileHeaderSize + drop);
            continue;
        }
        if (m_pending.size() < size) {
            return;
        }
        const auto* body = reinterpret_cast<const uint8_t*>(m_pending.data()) + kPipeTypeSize;
        switch (type) {
            case kPipeSendFileResult: {
                SendFileResult r;
                decode_pipe_record(body, size - kPipeTypeSize, r);
                if (m_on_sendfile) {
                    m_on_sendfile(r);
                } else {
                    LOG4CPLUS_WARN(logger(), "no handler for sendfile() result of fd "
                                                 << r.m_socket << ", dropped.");
                }
                break;
            }
            case kPipeFileListUpdateResult: {
                FileListUpdateResult r;
                decode_pipe_record(body, size - kPipeTypeSize, r);
                if (r.m_seed_file_list == 0 || r.m_candidate_list == 0) {
                    LOG4CPLUS_WARN(logger(), "filelist update result with a null list, dropped.");
                } else if (m_on_filelist) {
                    m_on_filelist(r);
                } else {
                    LOG4CPLUS_WARN(logger(), "no handler for filelist update result, dropped.");
                }
                break;
            }
            case kPipePeerCountResult: {
                PeerCountResult r;
                decode_pipe_record(body, size - kPipeTypeSize, r);
                LOG4CPLUS_INFO(logger(), "got online peerrc count result: online_num="
                                             << r.m_count << " for file of size=" << r.m_file_size);
                if (m_on_peer_count) {
                    m_on_peer_count(r);
                }
                break;
            }
            case kPipeMvFileResult: {
                MvFileResultEx r;
                // The body length word was taken into the record's size.
                if (!decode_pipe_record(body + 4, size - kMvFileHeaderSize, r)) {
                    LOG4CPLUS_WARN(logger(), "read MVFILE_RESULT from pipe failed, only read "
                                                 << size << " bytes!!");
                } else if (m_on_mvfile) {
                    m_on_mvfile(r);
                } else {
                    LOG4CPLUS_WARN(logger(), "no handler for file move result of '"
                                                 << r.m_source << "', dropped.");
                }
                break;
            }
            default:
                // Unknown word: step over it and look for a record behind it.
                break;
        }
        m_pending.erase(0, size);
    }
}

}  // namespace tarn
