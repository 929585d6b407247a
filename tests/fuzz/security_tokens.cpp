// Decoders of security tokens from the gateway: TLV elements, the QOP parcel, the protected
// message token and the server's key-exchange token. Each must only ever succeed or fail.
#include <cstddef>
#include <cstdint>
#include <span>

#include "security/core/protect.hpp"
#include "security/core/tlv.hpp"
#include "security/core/token.hpp"

using namespace vellamar::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    auto values = readASN1Values(in);
    for (const auto& v : values.values) {
        algQOPEx q;
        asn1ToAlgQopEx(v, &q);
        if (v.parent.tag == 1 && v.parent.constructed) vlamASN1DecodeHdr(v);
        readASN1ObjectIdentifier(v.parent.content);
        readASN1Uint64Payload(v.parent.content);
        readASN1Uint32(v.parent.content);
    }
    gsspGetSelectedQops(in);
    auto token = vlamCryptoASN1Decode(in);
    if (token.status.Major == 0 && token.header.size() != 16) __builtin_trap();

    auto headers = vlamIntRetrieveHeadersV1(in);
    if (headers.status.Major == 0) {
        auto keys = vlamIntRetrievePGAndPublicKeys(headers.init, in);
        auto parcel = vlamIntRetrieveQOPs(headers.init, in);
        if (parcel.status.Major == 0) gsspGetSelectedQops(parcel.parcel);
        (void)keys;
    }
    vlamIntGetQOP(in);
    vlamIntGetFlags(in);
    vlamIntGetSequenceNumber(in);
    return 0;
}
