#pragma once
// Helpers for the admin protocol tests: frames written as hex from the documented layouts, a
// capture of every admin logger, and a connected pair of loopback sockets.
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/WireHelpers.h"

namespace tarn::test {

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// An identifier field: length word 20, then twenty copies of one byte, as hex.
inline std::string id_field(const std::string& byte_hex) {
    return "14000000 " + repeat(byte_hex, 20) + " ";
}

// A whole frame around `body` (type id first): version, magic, time 0, body length.
inline Bytes frame_of(const Bytes& body, uint32_t magic = 0x4C27D9E5u, uint32_t version = 10) {
    return Wire()
        .u32(version)
        .u32(magic)
        .u32(0)
        .u32(static_cast<uint32_t>(body.size()))
        .bytes(body)
        .bytes();
}

// Captures (and keeps off the console) every logger of the admin codec.
class AdminLogs {
public:
    AdminLogs() {
        for (const char* name :
             {"AdminCommand", "AdminCommandFactory", "AdminCommandIo", "AdminCmdQueryFileList",
              "AdminCmdQueryListResp", "AdminCmdModifyFileStatus", "AdminResultCommand",
              "AdminCmdDeleteFiles", "AdminCmdReportPartFile", "AdminCmdRequestStorageFile",
              "AdminCmdSendStorageFile", "AdminCmdSendSeedFileList", "AdminCmdPubDelFile",
              "AdminCmdStorageDelFile", "AdminCmdTransferFileRsp"}) {
            m_captures.emplace_back(new LogCapture(name));
        }
    }
    bool contains(const std::string& fragment) const {
        for (const auto& c : m_captures) {
            if (c->contains(fragment))
                return true;
        }
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& c : m_captures) {
            for (const auto& line : c->lines())
                out += line.text + "\n";
        }
        return out;
    }

private:
    std::vector<std::unique_ptr<LogCapture>> m_captures;
};

// Two ends of one TCP connection over 127.0.0.1 (kernel-chosen port); both closed on
// destruction unless released.
class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    int client() const { return m_client; }
    int server() const { return m_server; }
    void close_server();

private:
    int m_client = -1;
    int m_server = -1;
};

}  // namespace tarn::test
