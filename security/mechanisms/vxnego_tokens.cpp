/*
 * Builds and reads the negotiation tokens, and checks the states and reasons they carry. Encoding
 * works from the inside out: each negMech becomes one element, the table joins these into a list,
 * and the initial or response token wraps the list together with its own fields. Decoding a
 * response goes the other way, from the token to the table to each negMech, and stops at the first
 * bad element, leaving in place what was stored before it. The m_bIs flags tell a field that is
 * absent from one that is zero or empty, and the encoders write optional fields only when their
 * flag is set.
 */
#include "security/mechanisms/vxnego_tokens.hpp"

#include <array>

#include "common/hex_text.hpp"

namespace vellamar::security {

namespace vxnego {

namespace {
// These tables are indexed by the numeric constants of the header, so the order must match them:
// kStateRejected is 3 and entry 3 is "Rejected". Entry 0 is the text for unset or unknown values.
constexpr std::array<std::string_view, 4> kStateNames = {"Invalid", "Available", "Selected", "Rejected"};
constexpr std::array<std::string_view, 10> kReasonNames = {"Invalid",
                                                           "Available",
                                                           "GSSAPI Error",
                                                           "Not Available at Client",
                                                           "Not Available at Server",
                                                           "Due to Policy",
                                                           "Due to Rank",
                                                           "Single Sign-On Required",
                                                           "Authentication ID not Available",
                                                           "Authorization Required"};
constexpr std::array<std::string_view, 5> kNegStateNames = {"Invalid", "Completed", "Incomplete", "Reject",
                                                            "Request MIC"};

// A negative value or one past the end gives entry 0, so a number received from a peer can be
// printed without a check first: stateName(7) is "Invalid".
template <size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& names, int value) {
    return value >= 0 && static_cast<size_t>(value) < N ? names[static_cast<size_t>(value)] : names[0];
}
}  // namespace

std::string_view stateName(int state) { return nameOf(kStateNames, state); }
std::string_view reasonName(int reason) { return nameOf(kReasonNames, reason); }
std::string_view negStateName(int negState) { return nameOf(kNegStateNames, negState); }

}  // namespace vxnego

namespace {

// Identifier bytes of private-class elements: the two top bits give the class and 0x20 marks an
// element that holds others. The tag number is OR-ed in, so primitive tag 2 is 0xC2 and
// constructed tag 1 is 0xE1.
constexpr uint8_t kPrimitive = 0xC0;
constexpr uint8_t kConstructed = 0xE0;

VxgssStatus success(uint32_t minor = vxnego::kMinorSuccess) { return {major::kComplete, minor, std::nullopt}; }

// Used where the cause needs a text of its own; the major is always kFailure and the minor tells
// the cases apart.
VxgssStatus failWithText(uint32_t minor, std::string_view cause) {
    return vxnegoIntFormatStatus(Error::fromText(std::string(cause)), major::kFailure, minor);
}

bool isPrivate(const asn1Value& v) { return v.parent.cls == kAsn1ClassPrivate; }

void append(Bytes& out, const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); }

// Arcs that can't be encoded give empty content instead of an error, so the encoders still write
// the element, with length zero.
Bytes oidContent(std::span<const uint64_t> arcs) {
    auto body = encodeObjectIdentifierBody(arcs);
    return body ? *body : Bytes{};
}

}  // namespace

VxgssStatus vxnegoIntFormatStatus(const ErrorCause& cause, uint32_t maj, uint32_t min) { return vxgssFail(maj, min, cause); }

// Starts from five bytes, a zero and the four of the value, so that a value with its top bit set
// can keep a zero in front. 0 gives 00, 0x7F gives 7F, 0x80 gives 00 80 and 0xE30002C0 gives 00 E3
// 00 02 C0.
Bytes encodeUnsignedContent(uint32_t value) {
    Bytes out = {0, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                 static_cast<uint8_t>(value)};
    size_t start = 0;
    while (out.size() - start > 1 && out[start] == 0 && out[start + 1] < 0x80) ++start;
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

// Accepts 1 to 3. A refused value changes neither the state nor its flag, so an earlier valid
// state survives.
VxgssStatus negMech::setNegMechState(int state) {
    if (state < vxnego::kStateAvailable || state > vxnego::kStateRejected)
        return failWithText(vxnego::kMinorBadState, "NegMech state is invalid");
    m_nMechState = state;
    m_bIsMechStateSet = true;
    return success();
}

// Same rule as for the state, with the range 1 to 9.
VxgssStatus negMech::setNegMechReason(int reason) {
    if (reason < vxnego::kReasonAvailable || reason > vxnego::kReasonAuthorization)
        return failWithText(vxnego::kMinorBadReason, "NegMechReason is invalid");
    m_nMechReason = reason;
    m_bIsMechReasonSet = true;
    return success();
}

// Asks the live context first and otherwise looks the identifier up in the name table, which also
// serves elements decoded from a peer, as these have no context. Gives an empty string when the
// type is unset or unknown.
std::string negMech::getNegMechOidName() const {
    if (m_mechCtx) return m_mechCtx->gsspGetMechInfo().mechName;
    if (!m_bIsMechTypeSet) return {};
    const auto& names = gMechOidsToNames();
    auto it = names.find(oidToString(m_mechType));
    return it == names.end() ? std::string() : it->second;
}

Bytes negMech::encodeNegMech() const {
    // Only available mechanisms are sent. A rejected or selected one gives no bytes at all, so it
    // vanishes from the list without leaving an empty element.
    if (!m_bIsMechStateSet || m_nMechState != vxnego::kStateAvailable) return {};
    Bytes children = makeASN1Value(kPrimitive | 0, oidContent(m_mechType));
    const uint8_t state = static_cast<uint8_t>(m_nMechState);
    append(children, makeASN1Value(kPrimitive | 1, std::span(&state, 1)));
    if (m_bIsMechReasonSet) {
        const uint8_t reason = static_cast<uint8_t>(m_nMechReason);
        append(children, makeASN1Value(kPrimitive | 2, std::span(&reason, 1)));
    }
    // Status codes go out as integer content, so one with its top bit set takes five bytes and is
    // not read back as negative.
    if (m_bIsMajorStatusSet) append(children, makeASN1Value(kPrimitive | 3, encodeUnsignedContent(m_uMajorStatus)));
    if (m_bIsMinorStatusSet) append(children, makeASN1Value(kPrimitive | 4, encodeUnsignedContent(m_uMinorStatus)));
    if (m_bIsMinorTextSet) append(children, makeASN1Value(kPrimitive | 5, asBytes(m_sMinorText)));
    if (m_bIsMechToken) append(children, makeASN1Value(kPrimitive | 6, m_abyMechToken));
    if (m_bIsSsoAuthID) append(children, makeASN1Value(kPrimitive | 2, asBytes(m_sSsoAuthID)));
    return makeASN1Value(kConstructed | 0, children);
}

// Fills this element from one list entry, which must be constructed with private tag 0. Children
// may come in any order, and a repeated tag overwrites the earlier value. On failure the fields
// read so far stay set, so the caller should drop the element, as decodeNegMechList does.
VxgssStatus negMech::decodeNegMech(const asn1Value& element) {
    if (!isPrivate(element) || !element.parent.constructed || element.parent.tag != 0)
        return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
    for (const asn1Value& child : element.children) {
        // Every field is a plain value; a nested or differently classed child is refused before
        // its tag is looked at.
        if (!isPrivate(child) || child.parent.constructed)
            return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
        const auto content = child.parent.content;
        switch (child.parent.tag) {
            case 0: {
                OidResult oid = readASN1ObjectIdentifier(content);
                if (oid.status.Major != major::kComplete) return oid.status;
                m_mechType = std::move(oid.arcs);
                m_bIsMechTypeSet = true;
                break;
            }
            case 1: {
                // Emptiness is tested before content[0] is read, and the setter then checks the
                // range, so 0 or 4 is refused here.
                VxgssStatus s = content.empty() ? failWithText(vxnego::kMinorBadState, "NegMech state is invalid")
                                                : setNegMechState(content[0]);
                if (s.Major != major::kComplete) return s;
                break;
            }
            case 2: {
                VxgssStatus s = content.empty() ? failWithText(vxnego::kMinorBadReason, "NegMechReason is invalid")
                                                : setNegMechReason(content[0]);
                if (s.Major != major::kComplete) return s;
                break;
            }
            // Major and minor status share the reading and differ only in where the value is
            // stored. Empty content is refused even if the reader accepts it.
            case 3:
            case 4: {
                Uint32Result v = readASN1Uint32(content);
                if (content.empty() || v.status.Major != major::kComplete)
                    return vxnegoIntFormatStatus(v.status.Err, major::kFailure, vxnego::kMinorNullInput);
                if (child.parent.tag == 3) {
                    m_uMajorStatus = v.value;
                    m_bIsMajorStatusSet = true;
                } else {
                    m_uMinorStatus = v.value;
                    m_bIsMinorStatusSet = true;
                }
                break;
            }
            case 5:
                m_sMinorText = std::string(asText(content));
                m_bIsMinorTextSet = true;
                break;
            case 6:
                m_abyMechToken.assign(content.begin(), content.end());
                m_bIsMechToken = true;
                break;
            case 7:
                m_sSsoAuthID = std::string(asText(content));
                m_bIsSsoAuthID = true;
                break;
            // An unknown tag fails the whole element instead of being skipped, so a new field
            // needs a case here before a peer may send it.
            default:
                return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
        }
    }
    // Checked after the loop because the order of children is free. Type and state are required;
    // the other fields are optional.
    if (!m_bIsMechTypeSet) return failWithText(minor::kLibAsn1TagNotFound, "Mechanism type tag not found");
    if (!m_bIsMechStateSet) return failWithText(minor::kLibAsn1TagNotFound, "Mechanism state tag not found");
    return success();
}

// Lists the fields with their flags even when unset, so defaults show up too; the token is written
// as hex. The context pointer is left out.
std::string negMech::String() const {
    std::string out;
    out += formatText("m_bIsMechTypeSet: %v\n", m_bIsMechTypeSet);
    out += formatText("m_mechType: %v\n", oidToString(m_mechType));
    out += formatText("m_bIsMechStateSet: %v\n", m_bIsMechStateSet);
    out += formatText("m_nMechState: %v\n", m_nMechState);
    out += formatText("m_bIsMechReasonSet: %v\n", m_bIsMechReasonSet);
    out += formatText("m_nMechReason: %v\n", m_nMechReason);
    out += formatText("m_bIsMajorStatusSet: %v\n", m_bIsMajorStatusSet);
    out += formatText("m_uMajorStatus: %v\n", m_uMajorStatus);
    out += formatText("m_bIsMinorStatusSet: %v\n", m_bIsMinorStatusSet);
    out += formatText("m_uMinorStatus: %v\n", m_uMinorStatus);
    out += formatText("m_bIsMinorTextSet: %v\n", m_bIsMinorTextSet);
    out += formatText("m_sMinorText: %v\n", m_sMinorText);
    out += formatText("m_bIsMechToken: %v\n", m_bIsMechToken);
    out += formatText("m_abyMechToken: %v\n", hexText(m_abyMechToken, ' '));
    out += formatText("m_bIsSsoAuthID: %v\n", m_bIsSsoAuthID);
    out += formatText("m_sSsoAuthID: %v\n", m_sSsoAuthID);
    out += formatText("m_bIsContextEstablished: %v\n", m_bIsContextEstablished);
    return out;
}

// The pointer refers to the entry inside the map and stays valid while other entries are added. It
// is null when the identifier isn't in the table.
negMech* negMechHashTable::get(std::span<const uint64_t> oid) {
    auto it = m_negMechHashTable.find(oidToString(oid));
    return it == m_negMechHashTable.end() ? nullptr : &it->second;
}

const negMech* negMechHashTable::get(std::span<const uint64_t> oid) const {
    auto it = m_negMechHashTable.find(oidToString(oid));
    return it == m_negMechHashTable.end() ? nullptr : &it->second;
}

// An entry with the same identifier is replaced, so the last one put wins.
void negMechHashTable::put(std::span<const uint64_t> oid, negMech element) {
    m_negMechHashTable[oidToString(oid)] = std::move(element);
    ++m_nCount;
}

// Entries follow the order of their identifier texts, which are the map's keys, and not the order
// in which they were put. Elements that aren't available add nothing, so the result can be empty
// even when the table isn't.
Bytes negMechHashTable::encodeNegMechList() const {
    Bytes out;
    if (m_nCount < 1) return out;
    for (const auto& [key, element] : m_negMechHashTable) append(out, element.encodeNegMech());
    return out;
}

// Each entry is stored once it decodes fully. If a later one fails, the earlier ones remain in the
// table, so a table from a failed decode shouldn't be used.
VxgssStatus negMechHashTable::decodeNegMechList(const asn1Value& list) {
    for (const asn1Value& child : list.children) {
        negMech element;
        VxgssStatus s = element.decodeNegMech(child);
        if (s.Major != major::kComplete) return s;
        // Copied before the move for the same reason as in initMechData: put reads the identifier
        // through a span.
        std::vector<uint64_t> type = element.m_mechType;
        put(type, std::move(element));
    }
    return success();
}

// Accepts 1 to 4. The initial value 0 lies outside, so it can only mean that no state was set.
VxgssStatus negTokenInit::setNegState(int negState) {
    if (negState < vxnego::kNegCompleted || negState > vxnego::kNegRequestMic)
        return failWithText(vxnego::kMinorBadState, "Neg state is invalid");
    m_nNegState = negState;
    return success();
}

// The list and the state are written in every case, the list as an empty element if nothing is on
// offer. The state is taken as it stands, so setNegState should have run before.
Bytes negTokenInit::encodeNegTokenInit() const {
    Bytes children = makeASN1Value(kConstructed | 0, m_negMechHashTable.encodeNegMechList());
    const uint8_t state = static_cast<uint8_t>(m_nNegState);
    append(children, makeASN1Value(kPrimitive | 1, std::span(&state, 1)));
    if (m_bIsAuthenticationIDSet) append(children, makeASN1Value(kPrimitive | 2, asBytes(m_sAuthenticationID)));
    if (m_bIsSSOSet) {
        const uint8_t sso = static_cast<uint8_t>(m_nIsSSO);
        append(children, makeASN1Value(kPrimitive | 3, std::span(&sso, 1)));
    }
    if (m_bIsUserNameSet) append(children, makeASN1Value(kPrimitive | 4, asBytes(m_sUserName)));
    if (m_bIsProfilenameSet) append(children, makeASN1Value(kPrimitive | 5, asBytes(m_sProfileName)));
    // Constructed tag 0 marks the initial token and tag 1 the response. The list inside also has
    // tag 0 but lies one level deeper, so the two can't be confused.
    return makeASN1Value(kConstructed | 0, children);
}

Bytes negTokenResp::getNegMechSelectedAsBytes() const {
    if (!m_bIsNegMechSelected) return {};
    return oidContent(m_negMechSelected);
}

// Writes the list and the state unconditionally, as decodeNegTokenResp insists on both; the
// selected mechanism and the policy byte follow only when set.
Bytes negTokenResp::encodeNegTokenResp() const {
    Bytes children = makeASN1Value(kConstructed | 0, m_negMechHashTable.encodeNegMechList());
    const uint8_t state = static_cast<uint8_t>(m_nNegState);
    append(children, makeASN1Value(kPrimitive | 1, std::span(&state, 1)));
    if (m_bIsNegMechSelected) append(children, makeASN1Value(kPrimitive | 2, getNegMechSelectedAsBytes()));
    if (m_bIsNegPolicyApplied) {
        const uint8_t policy = static_cast<uint8_t>(m_nNegPolicyApplied);
        append(children, makeASN1Value(kPrimitive | 3, std::span(&policy, 1)));
    }
    return makeASN1Value(kConstructed | 1, children);
}

// Reads a peer's response into this object. Fields are stored as they are met, so after a failure
// the object may be partly filled.
VxgssStatus negTokenResp::decodeNegTokenResp(std::span<const uint8_t> token) {
    asn1Values parsed = readASN1Values(token);
    // err converts to true when parsing succeeded, so the negation is the failure case and error()
    // holds its cause.
    if (!parsed.err) return vxnegoIntFormatStatus(parsed.err.error(), major::kFailure, minor::kLibAsn1Tag);
    if (parsed.values.empty()) return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
    // Only the first top-level value is used; it has to be constructed with private tag 1, which
    // turns away an initial token.
    const asn1Value& top = parsed.values.front();
    if (!isPrivate(top) || !top.parent.constructed || top.parent.tag != 1)
        return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
    // Separate flags are needed because an empty list that was sent and a list that is missing
    // both leave the table empty.
    bool sawList = false;
    bool sawState = false;
    // The minor returned on success depends on the child read last: kMinorSuccess after the list,
    // 0 after any other field.
    uint32_t lastMinor = vxnego::kMinorSuccess;
    for (const asn1Value& child : top.children) {
        if (!isPrivate(child)) return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibClassTag);
        const auto content = child.parent.content;
        switch (child.parent.tag) {
            case 0: {
                // The list must be constructed, since its entries are read from its children; the
                // other fields must be primitive, since their content bytes are read directly.
                if (!child.parent.constructed)
                    return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
                VxgssStatus s = m_negMechHashTable.decodeNegMechList(child);
                if (s.Major != major::kComplete) return s;
                sawList = true;
                lastMinor = vxnego::kMinorSuccess;
                break;
            }
            case 1:
                if (child.parent.constructed)
                    return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
                // The range is checked before the assignment, so a state of 0 or 5 is refused and
                // m_nNegState keeps its former value.
                if (content.empty() || content[0] < vxnego::kNegCompleted || content[0] > vxnego::kNegRequestMic)
                    return vxnegoIntFormatStatus(std::nullopt, major::kFailure, vxnego::kMinorBadNegState);
                m_nNegState = content[0];
                sawState = true;
                lastMinor = 0;
                break;
            case 2: {
                if (child.parent.constructed)
                    return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
                OidResult oid = readASN1ObjectIdentifier(content);
                if (oid.status.Major != major::kComplete) return oid.status;
                m_negMechSelected = std::move(oid.arcs);
                m_bIsNegMechSelected = true;
                lastMinor = 0;
                break;
            }
            case 3:
                // The first content byte is stored without a range check, but there has to be one,
                // so empty content is refused before the read.
                if (child.parent.constructed || content.empty())
                    return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibAsn1Tag);
                m_nNegPolicyApplied = content[0];
                m_bIsNegPolicyApplied = true;
                lastMinor = 0;
                break;
            default:
                return vxnegoIntFormatStatus(std::nullopt, major::kFailure, minor::kLibDecodeTypes);
        }
    }
    // The list is checked first, so a token that lacks both list and state reports the missing
    // list.
    if (!sawList) return failWithText(minor::kLibAsn1TagNotFound, "Token Response mechanism list tag not found");
    if (!sawState) return failWithText(minor::kLibAsn1TagNotFound, "Token Response mechanism state tag not found");
    return success(lastMinor);
}

}  // namespace vellamar::security
