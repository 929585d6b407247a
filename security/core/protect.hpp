// Message protection with the negotiated QOPs.
//
// Two token schemes, chosen by the server's capability 0x10: TLV tokens (the message or its
// ciphertext, the header as elements, HMAC and GCM tag), and the old scheme (a keyed digest over
// message and hash key, the header in clear at the end). Sequence numbers are kept here; a
// received token that is a replay, old or out of order is refused.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "security/core/algorithms.hpp"
#include "security/core/logger.hpp"
#include "security/core/status.hpp"
#include "security/core/token.hpp"

namespace vellamar::security {

struct WrapResult {
    VxgssStatus status;
    int confState = 0;
    Bytes token;
};

struct UnwrapResult {
    VxgssStatus status;
    int confState = 0;
    uint32_t qopState = 0;
    Bytes message;
};

WrapResult vlamWrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities, int confReqFlag, uint32_t qopReq,
                    std::span<const uint8_t> message);
UnwrapResult vlamUnwrap(VxgssLogger& logger, confInteg& ci, uint32_t peerCapabilities, std::span<const uint8_t> token);

// TLV scheme, cryptographic step. `header` is completed in place (length field).
struct NewWrapParts {
    VxgssStatus status;
    Bytes data;
    Bytes hmac;
    Bytes tag;
};
NewWrapParts vlamGenericNewWrap(VxgssLogger& logger, Bytes& header, const algQOP& qop, std::span<const uint8_t> message);
BytesResult vlamGenericNewUnwrap(VxgssLogger& logger, std::span<const uint8_t> header, const algQOP& qop,
                                 std::span<const uint8_t> data, std::span<const uint8_t> hmac, std::span<const uint8_t> tag);

// TLV scheme, byte format.
BytesResult vlamCryptoASN1Encode(std::span<const uint8_t> data, std::span<const uint8_t> header,
                                 std::span<const uint8_t> hmac, std::span<const uint8_t> tag);
BytesResult vlamASN1EncodeHdr(std::span<const uint8_t> header);
struct DecodedToken {
    VxgssStatus status;
    Bytes data;
    Bytes header;  // always the 16-byte V3 layout
    Bytes hmac;
    Bytes tag;
};
DecodedToken vlamCryptoASN1Decode(std::span<const uint8_t> token);
BytesResult vlamASN1DecodeHdr(const asn1Value& headerElement);

// Old scheme. `header` is completed in place (length field).
BytesResult vlamGenericOldWrap(VxgssLogger& logger, Bytes& header, const algQOP& qop, std::span<const uint8_t> message,
                               std::span<const uint8_t> hashKey, uint32_t peerCapabilities);
BytesResult vlamGenericOldUnwrap(VxgssLogger& logger, const algQOP& qop, std::span<const uint8_t> token,
                                 std::span<const uint8_t> hashKey, uint32_t peerCapabilities);

}  // namespace vellamar::security
