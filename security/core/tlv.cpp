/*
 * Reads and writes the tag-length-value elements of the tokens and maps them to algorithm choices.
 * Decoder turns bytes into a tree of asn1Value whose views point into the input; makeASN1Value
 * does the reverse for one element, and composeCipherSuites nests its results into the client's
 * offer. A server's parcel goes through gsspGetSelectedQops, which decodes it and passes each
 * child to asn1ToAlgQopEx. Object identifiers have their own converters between bytes, arcs and
 * dotted text. The named QOPs live in a table built once and searched by exact name.
 */
#include "security/core/tlv.hpp"

#include <charconv>

namespace vellamar::security {

namespace {

// Peer tokens nest a few levels at most; the bound keeps a hostile token from exhausting the stack.
constexpr int kMaxDepth = 32;

// One Decoder serves one nesting level. data and reader must start at the same octet, because
// reader positions are used as offsets into data.
struct Decoder {
    std::span<const uint8_t> data;
    ByteReader reader;
    Status err;

    // Returns false in every case, so a check can record its message and leave element() in one
    // statement.
    bool failWith(std::string_view message) {
        err = fail(vxgssError(std::nullopt, std::string(message)));
        return false;
    }

    // Reads identifier, length and content, then descends if the element is constructed. Example:
    // E1 03 D0 01 02 gives class 3, tag 1, constructed, with one child of class 3, tag 16 and
    // content 02. On false, out may be partly filled and must not be used.
    bool element(asn1Value& out, int depth) {
        const size_t start = reader.position();
        auto id = reader.u8();
        if (!id) return failWith("asn1: truncated identifier");
        out.parent.cls = *id >> 6;
        out.parent.constructed = (*id & 0x20) != 0;
        uint32_t tag = *id & 0x1F;
        if (tag == 0x1F) {
            // High tag numbers: base 128, minimal, and only for numbers that need them.
            tag = 0;
            // At most four octets of seven bits are accepted, so a tag stays below 2^28 and the
            // shift cannot overflow. Example: 81 00 gives 128.
            for (int n = 0;; ++n) {
                auto b = reader.u8();
                if (!b) return failWith("asn1: truncated tag number");
                if (n == 0 && *b == 0x80) return failWith("asn1: non-minimal tag number");
                if (n == 4) return failWith("asn1: tag number too large");
                tag = (tag << 7) | (*b & 0x7F);
                if (!(*b & 0x80)) break;
            }
            if (tag < 0x1F) return failWith("asn1: non-minimal tag number");
        }
        out.parent.tag = tag;
        auto lb = reader.u8();
        if (!lb) return failWith("asn1: truncated length");
        size_t length = *lb;
        // With the top bit set, the low seven bits count the length octets that follow. Four at
        // most keeps the value within 32 bits.
        if (*lb & 0x80) {
            const int n = *lb & 0x7F;
            if (n == 0) return failWith("asn1: indefinite length found (not DER)");
            if (n > 4) return failWith("asn1: length too large");
            length = 0;
            for (int i = 0; i < n; ++i) {
                auto b = reader.u8();
                if (!b) return failWith("asn1: truncated length");
                if (i == 0 && *b == 0) return failWith("asn1: superfluous leading zeros in length");
                length = (length << 8) | *b;
            }
            // Each length has just one accepted form: 81 80 is read as 128, but 81 7F is refused
            // because 127 fits the short form.
            if (length < 0x80) return failWith("asn1: non-minimal length");
        }
        auto content = reader.bytes(length);
        if (!content) return failWith("asn1: data truncated");
        out.parent.content = *content;
        out.parent.fullBytes = data.subspan(start, reader.position() - start);
        if (out.parent.constructed) {
            if (depth >= kMaxDepth) return failWith("asn1: elements nested too deeply");
            // The inner decoder sees only this element's content, so a child whose length runs
            // past its parent fails as truncated instead of reading the parent's siblings.
            Decoder inner{*content, ByteReader(*content), {}};
            while (!inner.reader.atEnd()) {
                asn1Value child;
                if (!inner.element(child, depth + 1)) {
                    err = inner.err;
                    return false;
                }
                out.children.push_back(std::move(child));
            }
        }
        return true;
    }
};

}  // namespace

// The identifier is a single octet, so only tags up to 30 can be written. The reserve covers that
// octet, the length lead octet and four length octets; longer content would only cost a
// reallocation.
Bytes makeASN1Value(uint8_t identifier, std::span<const uint8_t> content) {
    Bytes out;
    out.reserve(content.size() + 6);
    out.push_back(identifier);
    if (content.size() < 0x80) {
        out.push_back(static_cast<uint8_t>(content.size()));
    } else {
        uint8_t lenBytes[8];
        int n = 0;
        // Octets are collected lowest first and written in reverse. Example: 300 octets of content
        // (0x12C) get the length 82 01 2C.
        for (uint64_t v = content.size(); v; v >>= 8) lenBytes[n++] = static_cast<uint8_t>(v);
        out.push_back(static_cast<uint8_t>(0x80 + n));
        while (n) out.push_back(lenBytes[--n]);
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Elements read before a failure stay in the result, so callers must check err before they use the
// values. Empty input gives no values and no error.
asn1Values readASN1Values(std::span<const uint8_t> bytes) {
    asn1Values result;
    Decoder d{bytes, ByteReader(bytes), {}};
    while (!d.reader.atEnd()) {
        asn1Value v;
        if (!d.element(v, 0)) {
            result.err = d.err;
            break;
        }
        result.values.push_back(std::move(v));
    }
    return result;
}

Uint64Result readASN1Uint64Payload(std::span<const uint8_t> content) {
    // A first octet of 0x80 or more would mean a negative integer. With the eight-octet limit, the
    // largest value read is 2^63 - 1.
    if (content.empty() || content[0] >= 0x80 || content.size() > 8) return {vxgssFail(major::kFailure, 0), 0};
    uint64_t v = 0;
    for (uint8_t b : content) v = (v << 8) | b;
    return {{}, v};
}

Uint32Result readASN1Uint32(std::span<const uint8_t> content) {
    if (content.empty()) return {vxgssFail(major::kFailure, 0), 0};
    uint32_t v = 0;
    // Only the first four octets count; later ones are ignored. Unlike the 64-bit reader, a set
    // top bit is accepted as part of the value.
    for (uint8_t b : content.first(std::min<size_t>(content.size(), 4))) v = (v << 8) | b;
    return {{}, v};
}

OidResult readASN1ObjectIdentifier(std::span<const uint8_t> content) {
    std::vector<uint64_t> subids;
    ByteReader r(content);
    while (!r.atEnd()) {
        uint64_t v = 0;
        bool first = true;
        for (;;) {
            auto b = r.u8();
            if (!b) return {vxgssFail(major::kFailure, 0), {}};
            if (first && *b == 0x80) return {vxgssFail(major::kFailure, 0), {}};
            // Checked before the shift, since seven more bits would push the top of a larger value
            // out of 64 bits.
            if (v > (UINT64_MAX >> 7)) return {vxgssFail(major::kFailure, 0), {}};
            v = (v << 7) | (*b & 0x7F);
            first = false;
            if (!(*b & 0x80)) break;
        }
        subids.push_back(v);
    }
    if (subids.empty()) return {vxgssFail(major::kFailure, 0), {}};
    // The first number packs two arcs as 40 * first + second. Octets 2A 86 48 give 42 and 840,
    // hence 1.2.840. From 80 upwards the first arc is 2, so 120 means 2.40.
    std::vector<uint64_t> arcs;
    const uint64_t f = subids[0];
    if (f < 40) arcs = {0, f};
    else if (f < 80) arcs = {1, f - 40};
    else arcs = {2, f - 80};
    arcs.insert(arcs.end(), subids.begin() + 1, subids.end());
    return {{}, std::move(arcs)};
}

std::optional<Bytes> encodeObjectIdentifierBody(std::span<const uint64_t> arcs) {
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return std::nullopt;
    // Leaves room for the 80 that put() below receives on top of the second arc when the first is
    // 2.
    if (arcs[1] > UINT64_MAX - 80) return std::nullopt;
    Bytes out;
    // Seven-bit groups are gathered lowest first and written highest first, with the top bit on
    // all but the last. The do loop makes zero yield one octet, and ten groups are enough for 64
    // bits.
    auto put = [&out](uint64_t v) {
        uint8_t tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v);
        while (n > 1) out.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
        out.push_back(tmp[0]);
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
    return out;
}

std::string oidToString(std::span<const uint64_t> arcs) {
    std::string out;
    for (size_t i = 0; i < arcs.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(arcs[i]);
    }
    return out;
}

// Each part must be a plain decimal number that fits 64 bits, so "1..2", "1.x" and empty text are
// refused. A single arc such as "1" is accepted here, though encodeObjectIdentifierBody refuses
// it.
std::optional<std::vector<uint64_t>> parseOidString(std::string_view text) {
    std::vector<uint64_t> arcs;
    while (!text.empty()) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
        arcs.push_back(v);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        // A trailing dot, as in "1.2.", must be caught here; the loop condition would otherwise
        // end the loop and accept the text.
        if (text.empty()) return std::nullopt;
    }
    if (arcs.empty()) return std::nullopt;
    return arcs;
}

// The identifiers D0 to D6 are private tags 16 to 22, the same ones asn1ToAlgQopEx reads back.
// Changing any attribute changes the parcel's size: the first group takes 44 octets, the next
// three 5 each and the last 9, which with the outer two makes 70.
Bytes composeCipherSuites() {
    auto attr = [](uint8_t id, std::initializer_list<uint8_t> v) { return makeASN1Value(id, Bytes(v)); };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes group1 = cat({attr(0xD0, {2}), attr(0xD3, {1}), attr(0xD3, {3}), attr(0xD3, {4}), attr(0xD3, {2}),
                        attr(0xD3, {5}), attr(0xD3, {7}), attr(0xD3, {8}), attr(0xD3, {9}), attr(0xD4, {4}),
                        attr(0xD5, {0x00, 0x80}), attr(0xD5, {0x00, 0xC0}), attr(0xD5, {0x01, 0x00})});
    Bytes groups = cat({makeASN1Value(0xE2, group1), makeASN1Value(0xE2, attr(0xD1, {4})),
                        makeASN1Value(0xE2, attr(0xD1, {6})), makeASN1Value(0xE2, attr(0xD1, {7})),
                        makeASN1Value(0xE2, cat({attr(0xD2, {5}), attr(0xD6, {0x08, 0x00})}))});
    return makeASN1Value(0xE1, groups);
}

// Fills a QOP from a private constructed element with tag 4 to 7, which becomes mechQOP 0 to 3.
// Example: E4 07 D0 01 02 D5 02 00 80 gives mechQOP 0, cipher 2 and key size 128. A refusal resets
// the output; a null out only checks the element. Absent children leave their defaults, and a
// repeated one overwrites the earlier value.
VxgssStatus asn1ToAlgQopEx(const asn1Value& element, algQOPEx* out) {
    auto refuse = [out] {
        if (out) *out = algQOPEx{};
        return vxgssFail(major::kFailure, minor::kLibQopParcel);
    };
    const asn1Raw& p = element.parent;
    if (p.cls != kAsn1ClassPrivate || !p.constructed || p.tag < 4 || p.tag > 7) return refuse();
    algQOPEx q;
    q.mechQOP = p.tag - 4;
    for (const asn1Value& child : element.children) {
        const asn1Raw& c = child.parent;
        if (c.cls != kAsn1ClassPrivate || c.constructed || c.content.empty() || c.content.size() > 127) return refuse();
        const uint64_t last = c.content.back();
        switch (c.tag) {
        case 16: q.legacyQOP.cipher = last; break;
        case 17: q.legacyQOP.digest = last; break;
        case 18: q.keyExchAlg = last; break;
        case 19: q.legacyQOP.mode = last; break;
        case 20: q.legacyQOP.padding = last; break;
        case 21:
        case 22: {
            if (c.content.size() < 2) return refuse();
            // Sizes are big-endian and taken from the first two octets: 01 00 gives 256.
            const uint64_t v = (uint64_t{c.content[0]} << 8) | c.content[1];
            (c.tag == 21 ? q.legacyQOP.keySize : q.pKeySize) = v;
            break;
        }
        default: return refuse();
        }
    }
    q.legacyQOP.version = 1;
    if (out) *out = std::move(q);
    return {};
}

// Expects one private constructed element with tag 3 whose children are the QOPs. The first bad
// child fails the whole parcel and passes on its minor code. The returned QOPs hold their own
// values, so the parcel may be released afterwards.
SelectedQops gsspGetSelectedQops(std::span<const uint8_t> parcel) {
    if (parcel.empty()) return {vxgssFail(major::kInaccessibleRead, minor::kLibBadArgument), {}};
    asn1Values parsed = readASN1Values(parcel);
    if (!parsed.err) return {vxgssFail(major::kFailure, minor::kLibQopParcel, parsed.err.error()), {}};
    if (parsed.values.empty()) return {vxgssFail(major::kFailure, minor::kLibQopParcel), {}};
    const asn1Value& top = parsed.values.front();
    if (top.parent.cls != kAsn1ClassPrivate || !top.parent.constructed || top.parent.tag != 3)
        return {vxgssFail(major::kFailure, minor::kLibQopParcel), {}};
    std::vector<algQOPEx> qops;
    for (const asn1Value& child : top.children) {
        algQOPEx q;
        VxgssStatus s = asn1ToAlgQopEx(child, &q);
        if (s.Major != major::kComplete) return {vxgssFail(major::kFailure, s.Minor, s.Err), {}};
        qops.push_back(std::move(q));
    }
    return {{major::kComplete, minor::kLibSuccess, std::nullopt}, std::move(qops)};
}

// Each row's name spells out the same choices as its numbers, so both must change together. The
// hash key stays empty here.
const std::vector<namedQop>& gExQops() {
    static const std::vector<namedQop> table = [] {
        struct Row {
            std::string_view name;
            uint64_t digest, keySize, mode;
        };
        constexpr Row rows[] = {
            {"AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048", 6, 128, 5},
            {"AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048", 4, 128, 1},
            {"AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048", 6, 192, 5},
            {"AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048", 4, 192, 1},
            {"AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048", 6, 256, 5},
            {"AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048", 4, 256, 1},
            {"AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048", 6, 128, 8},
            {"AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048", 6, 192, 8},
            {"AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048", 6, 256, 8},
            {"AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048", 6, 128, 9},
            {"AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048", 6, 192, 9},
            {"AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048", 6, 256, 9},
        };
        std::vector<namedQop> out;
        for (const Row& r : rows) {
            algQOPEx q;
            q.legacyQOP.version = 1;
            q.legacyQOP.cipher = kCipherAES;
            q.legacyQOP.digest = r.digest;
            q.legacyQOP.keySize = r.keySize;
            q.legacyQOP.mode = r.mode;
            q.legacyQOP.padding = 4;
            q.mechQOP = 0;
            q.keyExchAlg = 5;
            q.pKeySize = 2048;
            out.push_back({r.name, std::move(q)});
        }
        return out;
    }();
    return table;
}

// The pointer refers to the static table and stays valid for the rest of the program; an unknown
// name gives null.
const algQOPEx* findExQop(std::string_view name) {
    for (const auto& n : gExQops())
        if (n.name == name) return &n.qop;
    return nullptr;
}

namespace {
// These spellings must match the rows in gExQops() letter for letter, since findExQop compares
// whole names.
constexpr std::string_view kGcm128 = "AES-K128_GCM_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kCbc128 = "AES-K128_CBC_PKCS5Padding_SHA1_DH-K2048";
constexpr std::string_view kGcm192 = "AES-K192_GCM_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kCbc192 = "AES-K192_CBC_PKCS5Padding_SHA1_DH-K2048";
constexpr std::string_view kGcm256 = "AES-K256_GCM_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kCbc256 = "AES-K256_CBC_PKCS5Padding_SHA1_DH-K2048";
constexpr std::string_view kAead128 = "AES-K128_AEADGCM_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kAead192 = "AES-K192_AEADGCM_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kAead256 = "AES-K256_AEADGCM_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kGcm96_128 = "AES-K128_GCM96_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kGcm96_192 = "AES-K192_GCM96_PKCS5Padding_SHA2_DH-K2048";
constexpr std::string_view kGcm96_256 = "AES-K256_GCM96_PKCS5Padding_SHA2_DH-K2048";

// This list leaves out the three AEADGCM names that the other two contain. The lists also differ
// in order, so they cannot be merged or sorted without changing what callers receive.
constexpr std::string_view kVx2Defaults[] = {kGcm128, kCbc128, kGcm192, kCbc192, kGcm256,
                                             kCbc256, kGcm96_128, kGcm96_192, kGcm96_256};
constexpr std::string_view kLdapDefaults[] = {kAead128, kAead192, kAead256, kGcm128, kCbc128, kGcm192,
                                              kCbc192, kGcm256, kCbc256, kGcm96_128, kGcm96_192, kGcm96_256};
constexpr std::string_view kJwtDefaults[] = {kGcm96_128, kGcm96_192, kGcm96_256, kAead128, kAead192, kAead256,
                                             kGcm128, kGcm192, kGcm256, kCbc128, kCbc192, kCbc256};
}  // namespace

std::span<const std::string_view> gVx2DefaultQopsList() { return kVx2Defaults; }
std::span<const std::string_view> gLdapDefaultQopsList() { return kLdapDefaults; }
std::span<const std::string_view> gJwtDefaultQopsList() { return kJwtDefaults; }

}  // namespace vellamar::security
