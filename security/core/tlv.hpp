// Tag-length-value elements of the security tokens, the cipher-suites parcel that offers the
// client's algorithms, and the QOP parcel in which the server selects the session's QOPs.
//
// Elements use the identifier and length octets of DER, almost always in the private class.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "security/core/algorithms.hpp"
#include "security/core/status.hpp"

namespace vellamar::security {

inline constexpr uint8_t kAsn1ClassUniversal = 0;
inline constexpr uint8_t kAsn1ClassPrivate = 3;

// One element as read. The byte views point into the input given to `readASN1Values`, which
// must outlive the element.
struct asn1Raw {
    int cls = 0;
    uint32_t tag = 0;
    bool constructed = false;
    std::span<const uint8_t> content;
    std::span<const uint8_t> fullBytes;
};

struct asn1Value {
    asn1Raw parent;
    std::vector<asn1Value> children;
};

struct asn1Values {
    std::vector<asn1Value> values;
    Status err;
};

Bytes makeASN1Value(uint8_t identifier, std::span<const uint8_t> content);
asn1Values readASN1Values(std::span<const uint8_t> bytes);

struct Uint64Result {
    VxgssStatus status;
    uint64_t value = 0;
};
struct Uint32Result {
    VxgssStatus status;
    uint32_t value = 0;
};
struct OidResult {
    VxgssStatus status;
    std::vector<uint64_t> arcs;
};

Uint64Result readASN1Uint64Payload(std::span<const uint8_t> content);
Uint32Result readASN1Uint32(std::span<const uint8_t> content);
OidResult readASN1ObjectIdentifier(std::span<const uint8_t> content);
// The DER body of an object identifier (no identifier or length octets); empty when the arcs
// cannot be encoded (fewer than two, first above 2, second above 39 under 0 or 1).
std::optional<Bytes> encodeObjectIdentifierBody(std::span<const uint64_t> arcs);
// "1.2.840..." <-> arcs.
std::string oidToString(std::span<const uint64_t> arcs);
std::optional<std::vector<uint64_t>> parseOidString(std::string_view text);

// One negotiated quality of protection, as the server's QOP parcel selects it.
struct algQOPEx {
    algQOP legacyQOP;
    uint64_t mechQOP = 0;
    uint64_t keyExchAlg = 0;
    uint64_t pKeySize = 0;
    Bytes hashKey;
};

// The fixed 70-byte parcel with which the client offers its algorithms.
Bytes composeCipherSuites();

VxgssStatus asn1ToAlgQopEx(const asn1Value& element, algQOPEx* out);

struct SelectedQops {
    VxgssStatus status;
    std::vector<algQOPEx> qops;
};
SelectedQops gsspGetSelectedQops(std::span<const uint8_t> parcel);

// The twelve named QOPs and the mechanisms' default lists of names.
struct namedQop {
    std::string_view name;
    algQOPEx qop;
};
const std::vector<namedQop>& gExQops();
const algQOPEx* findExQop(std::string_view name);
std::span<const std::string_view> gVx2DefaultQopsList();
std::span<const std::string_view> gLdapDefaultQopsList();
std::span<const std::string_view> gJwtDefaultQopsList();

}  // namespace vellamar::security
