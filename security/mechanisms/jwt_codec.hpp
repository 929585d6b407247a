// The JWT mechanism's tokens: the client information token and the encrypted JWT token that the
// client sends, and the gateway's server information token between them. All are trees of
// private-class TLV elements. Stateless functions from values to bytes and back.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "security/core/algorithms.hpp"
#include "security/core/status.hpp"
#include "security/core/tlv.hpp"

namespace vellamar::security {

namespace jwtminor {
inline constexpr uint32_t kSuccess = 0x2300044C;
inline constexpr uint32_t kBadArgument = 0xE300044E;
inline constexpr uint32_t kEmptyServerInfo = 0xE3000454;
inline constexpr uint32_t kEmptyKeyExchange = 0xE3000455;
inline constexpr uint32_t kEmptyDhParams = 0xE3000456;
inline constexpr uint32_t kBadInput = 0xE300045B;
inline constexpr uint32_t kUnexpectedToken = 0xE300045C;
inline constexpr uint32_t kNoCredentials = 0xE300045E;
inline constexpr uint32_t kNoToken = 0xE300045F;
inline constexpr uint32_t kContinueNeeded = 0x23000463;
inline constexpr uint32_t kInternal = 0xE3000465;
inline constexpr uint32_t kBadKeyExchangeAlg = 0xE3000467;
// jwtParseToken reports these two, before any token has been exchanged.
inline constexpr uint32_t kTokenMissing = 16;
inline constexpr uint32_t kMultipleTokens = 26;
}  // namespace jwtminor

// The legs in jwt.cpp fill this by position, so reordering or inserting fields would shift values
// without a compile error wherever the types still fit. The zero defaults are what a failed decode
// reports.
struct jwtTokenHeader {
    uint8_t version = 0;
    uint8_t msgType = 0;
    uint8_t clientOrServer = 0;
    uint32_t capabilities = 0;
    uint8_t requestFlags = 0;

    bool operator==(const jwtTokenHeader&) const = default;
};

BytesResult jwtEncodeHdr(const jwtTokenHeader& header);
BytesResult jwtEncodeKeyExchange(std::span<const uint8_t> publicKey);
// The result still holds the token in the clear; the caller has to seal it before sending and
// clear it afterwards.
BytesResult jwtEncodeJWT(std::span<const uint8_t> token);
// protectedJwt must already be wrapped: it is embedded as it stands, and nothing here encrypts.
BytesResult jwtEncodeEncryptedJWT(const jwtTokenHeader& header, std::span<const uint8_t> publicKey,
                                  std::span<const uint8_t> protectedJwt);
BytesResult jwtEncodeClientInfo(const jwtTokenHeader& header, std::span<const uint8_t> cipherSuites);

// The header is meaningful only with a complete status; otherwise it holds its defaults.
struct JwtHeaderResult {
    VxgssStatus status;
    jwtTokenHeader header;
};
JwtHeaderResult jwtDecodeHdr(const asn1Value& element);

struct JwtKeyExchangeResult {
    VxgssStatus status;
    Bytes P;
    Bytes G;
    Bytes publicKey;
};
JwtKeyExchangeResult jwtDecodeKeyExchange(const asn1Value& element);

// Owns copies of the decoded bytes, so it stays valid after the token buffer is gone. Check the
// status before using P, G, publicKey or qops.
struct JwtServerInfo {
    VxgssStatus status;
    jwtTokenHeader header;
    Bytes P;
    Bytes G;
    Bytes publicKey;
    Bytes qops;
};
JwtServerInfo jwtDecodeServerInfo(std::span<const uint8_t> token);

}  // namespace vellamar::security
