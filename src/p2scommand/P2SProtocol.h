#pragma once
// Framing, versions and limits shared by the hub protocols ("p2s" and its "p2ps" variant).
#include <cstdint>

namespace tarn {

// version, sequence, body length; never encrypted.
constexpr uint32_t kP2SHeaderLength = 12;
// The first header bytes (version and sequence) are the key material of a message.
constexpr uint32_t kP2SKeyMaterialLength = 8;
// One command, header and padding included, is sent from a buffer of this size.
constexpr uint32_t kP2SSendBufferSize = 0xC000;
// Received bodies must be shorter than the send buffer.
constexpr int32_t kP2SMaxBodyLength = 0xC000 - 1;
// Type-identified bodies: u32 tag, u16 0, u16 type id, then the parameters.
constexpr uint32_t kP2STypeIdOffset = 6;
constexpr uint32_t kP2STypedParamsOffset = 8;
// Name-identified bodies: u32 name length (1 to 63), the name, then the parameters.
constexpr uint32_t kP2SMaxNameLength = 63;

constexpr int32_t kP2SMinVersion = 40;
constexpr int32_t kP2SFirstEncryptedVersion = 41;
constexpr int32_t kP2STypedVersion = 50;
constexpr int32_t kP2SMaxVersion = 50;
constexpr int32_t kP2PSMinVersion = 50;
constexpr int32_t kP2PSMaxVersion = 99;

// How long one send or one receive of a whole message may wait for the socket unless the
// caller says otherwise: a hub that stops answering must not hold a worker for ever.
constexpr int kP2SDefaultTimeoutMs = 12000;

}  // namespace tarn
