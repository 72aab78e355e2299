#pragma once
// Records the worker threads write into the notification pipe for the main thread. Every
// record starts with a u32 type; all integers are little-endian.
//
//   1 send-file result     28 bytes: type, socket u32, peer IPv4 u32 (network byte order, as
//                          stored), result i32, error i32, envelope bytes u32, data bytes u32
//   2 file list update     20 bytes: type, seed file list pointer u64, candidate list pointer
//                          u64 (ownership of both lists passes to the reader)
//   3 online peer count    36 bytes: type, CID (20 bytes), file size u64, count i32
//   5 file move result     8 + L bytes: type, body length L u32, body: result i32, source
//                          (u32 length + bytes), destination (u32 length + bytes), file size
//                          u64, u32 20 + CID, u32 20 + GCID
#include <cstdint>
#include <string>

namespace tarn {

enum PipeRecordType : uint32_t {
    kPipeSendFileResult = 1,
    kPipeFileListUpdateResult = 2,
    kPipePeerCountResult = 3,
    kPipeMvFileResult = 5,
};

// The type word every record starts with.
constexpr size_t kPipeTypeSize = 4;
// Type word and body length in front of a file-move record's body.
constexpr size_t kMvFileHeaderSize = 8;
// Length of the identifiers (CID, GCID) the records carry.
constexpr size_t kPipeIdSize = 20;

constexpr size_t kSendFileResultSize = 28;
constexpr size_t kFileListUpdateResultSize = 20;
constexpr size_t kPeerCountResultSize = 36;
// Largest whole file-move record a writer produces, and largest body the reader takes.
constexpr size_t kMvFileRecordMax = 2048;
constexpr size_t kMvFileBodyMax = 2048;

struct SendFileResult {
    uint32_t m_socket = 0;
    uint32_t m_peer_ip = 0;  // network byte order
    int32_t m_result = 0;    // 1 all sent, 0 would block, -1 failure
    int32_t m_error = 0;
    uint32_t m_envelope_sent = 0;
    uint32_t m_data_sent = 0;
};

// The two lists are objects of the catalogue, passed by address inside this process.
struct FileListUpdateResult {
    uint64_t m_seed_file_list = 0;
    uint64_t m_candidate_list = 0;
};

struct PeerCountResult {
    uint8_t m_cid[kPipeIdSize] = {};
    uint64_t m_file_size = 0;
    int32_t m_count = 0;
};

struct MvFileResultEx {
    int32_t m_result = 0;  // 0 success, -1 failure
    std::string m_source;
    std::string m_destination;
    uint64_t m_file_size = 0;
    std::string m_cid;   // 20 bytes
    std::string m_gcid;  // 20 bytes
};

// Encoders give the exact bytes to write in one call; an empty result means the record cannot
// be written (a file-move record larger than kMvFileRecordMax, or an identifier that is not 20
// bytes long).
std::string encode_pipe_record(const SendFileResult& r);
std::string encode_pipe_record(const FileListUpdateResult& r);
std::string encode_pipe_record(const PeerCountResult& r);
std::string encode_pipe_record(const MvFileResultEx& r);

// Decoders take the record bytes behind the type word (for type 5: the body only). False when
// the bytes do not hold a well-formed record.
bool decode_pipe_record(const uint8_t* data, size_t len, SendFileResult& r);
bool decode_pipe_record(const uint8_t* data, size_t len, FileListUpdateResult& r);
bool decode_pipe_record(const uint8_t* data, size_t len, PeerCountResult& r);
bool decode_pipe_record(const uint8_t* data, size_t len, MvFileResultEx& r);

}  // namespace tarn
