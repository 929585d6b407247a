// Token headers, the init message, the readers of the server's key-exchange token, the key
// computation and the keying of the negotiated QOPs, shared by the key-exchange mechanisms.
//
// Minors 0-8 returned here are the layer's generic indexes, which each mechanism translates
// into its own codes; full codes pass unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "security/core/dh.hpp"
#include "security/core/logger.hpp"
#include "security/core/status.hpp"
#include "security/core/tlv.hpp"
#include "security/core/vellsso.hpp"  // the layer's version numbers

namespace vellamar::security {

// Capability bits that each side announces in its first-leg header.
namespace capability {
inline constexpr uint32_t kUniqueIvKeyedMic = 0x01;  // V3 headers, sequence numbers, hash keys
inline constexpr uint32_t kNegotiatedQops = 0x04;    // the server token carries a QOP parcel
inline constexpr uint32_t kTlvMessages = 0x10;       // protected messages are TLV tokens
}  // namespace capability

inline constexpr size_t kTokenHeaderLength = 16;
inline constexpr size_t kInitMessageLength = 64;
inline constexpr uint8_t kFlagConfidentiality = 0x04;

struct vlamV1TokenHeader {
    uint8_t Version = 0;
    uint8_t MsgType = 0;
    uint8_t ByteVar = 0;
    uint8_t ClientOrServer = 0;
    uint32_t MsgLength = 0;
    uint32_t FQop = 0;
    uint8_t Flags = 0;
};

struct vlamInitMessage {
    uint8_t MajorVersion = 0;
    uint8_t MinorVersion = 0;
    uint8_t MaintVersion = 0;
    uint8_t EfixVersion = 0;
    uint32_t PKeyLength = 0;
    uint32_t GKeyLength = 0;
    uint32_t PublicKeyLength = 0;
    uint32_t VerifyDHKeyFlag = 0;
    uint32_t CipherSuitesLength = 0;
    uint32_t EncLogDataLength = 0;
};

// The protection state that every key-exchange mechanism context embeds.
struct confInteg {
    algDHCtx algDH;
    std::vector<algQOPEx> algQopEx;
    uint64_t mySeqNum = 0;
    uint64_t peerSeqNum = 0;
    uint32_t cbPKeySize = 0;
    bool conf = false;
    bool integ = false;
    bool verifyDHKey = false;
    bool replay = false;
    bool sequence = false;
    bool deleg = false;
    bool mutual = false;
    bool protReady = false;
};

struct HeaderResult {
    VxgssStatus status;
    Bytes header;
};

HeaderResult vlamIntBuildTokenHdr(VxgssLogger& logger, uint64_t version, uint64_t msgType, uint8_t byteVar,
                                  uint32_t capabilities, uint8_t reqFlags, uint64_t qop, uint32_t tokenLength,
                                  uint64_t seqNum);
HeaderResult vlamIntBuildInitMsg(VxgssLogger& logger, vlamInitMessage* init);

struct ServerHeaders {
    VxgssStatus status;
    vlamV1TokenHeader header;
    vlamInitMessage init;
};
ServerHeaders vlamIntRetrieveHeadersV1(std::span<const uint8_t> token);

struct ServerKeys {
    VxgssStatus status;
    std::span<const uint8_t> P, G, publicKey;  // views into the token
};
ServerKeys vlamIntRetrievePGAndPublicKeys(const vlamInitMessage& init, std::span<const uint8_t> token);

struct ServerQopParcel {
    VxgssStatus status;
    std::span<const uint8_t> parcel;  // a view into the token
};
ServerQopParcel vlamIntRetrieveQOPs(const vlamInitMessage& init, std::span<const uint8_t> token);

// Stores P and G, makes the client's keys and the shared secret; returns the client's public key.
BytesResult vlamComputeKeys(VxgssLogger& logger, algDHCtx* dh, std::span<const uint8_t> p, std::span<const uint8_t> g,
                            std::span<const uint8_t> serverPublicKey);
// Keys every negotiated QOP from consecutive slices of the shared secret.
VxgssStatus vlamIntSetAlgCtx(VxgssLogger& logger, algDHCtx* dh, std::vector<algQOPEx>& qops, uint32_t peerCapabilities);

VxgssStatus vlamIntSetMsgLength(uint32_t length, std::span<uint8_t> header);
struct HeaderValue {
    VxgssStatus status;
    uint64_t value = 0;
};
HeaderValue vlamIntGetFlags(std::span<const uint8_t> header);
HeaderValue vlamIntGetVersion(std::span<const uint8_t> header);
HeaderValue vlamIntGetMsgType(std::span<const uint8_t> header);
HeaderValue vlamIntGetSequenceNumber(std::span<const uint8_t> header);
HeaderValue vlamIntGetQOP(std::span<const uint8_t> header);

}  // namespace vellamar::security
