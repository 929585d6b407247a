/*
 * Parses the database's config response into a config record, prints that record as JSON or debug
 * text, and builds the request parcel. The body has a fixed part with counted lists, followed by
 * extension areas that each carry an id and a length; every area gets a reader of its own. A
 * reader remembers its first failure and refuses further reads, which lets calls be chained and
 * checked once at the end. The field lists in the header drive the members, much of the area
 * reading and both printed forms, so changing a list can change how bytes are assigned.
 */
#include "driver/session/config_response.hpp"
#include "security/core/vellsso.hpp"

#include <nlohmann/json.hpp>

#include "common/bytes.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

std::string trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return "";
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// The first three runs of decimal digits a, b, c of the version text as a*10000 + b*100 + c, in
// wrapping 32-bit arithmetic; a run too large for 32 bits counts as its maximum.
uint32_t databaseVersionNumber(std::string_view text) {
    constexpr uint32_t kScale[] = {10000, 100, 1};
    uint32_t result = 0;
    size_t found = 0;
    for (size_t i = 0; i < text.size() && found < 3;) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        uint64_t n = 0;
        // The cap keeps n within 32 bits, so n * 10 cannot overflow the 64-bit sum.
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = std::min<uint64_t>(n * 10 + (text[i] - '0'), 0xFFFFFFFFu);
        result += static_cast<uint32_t>(n) * kScale[found++];
    }
    return result;
}

// Reads the fields of one part of the response: mandatory fields must be there, an optional field
// is read only when its whole width remains and otherwise stays 0.
class FieldReader {
public:
    FieldReader(std::span<const uint8_t> data, std::string where) : m_r(data), m_where(std::move(where)) {}

    // Reads nothing once a read has failed, and leaves `out` unchanged on failure. The result may
    // be ignored as long as a later call or failed() is checked before the values are used.
    template <typename T>
    bool mandatory(T& out, std::string_view name) {
        if (m_failed) return false;
        if (m_r.remaining() < sizeof(T)) return missing(name, sizeof(T));
        out = read<T>();
        return true;
    }
    template <typename T>
    void optional(T& out) {
        if (m_failed || m_r.remaining() < sizeof(T)) return;
        out = read<T>();
    }
    // The byte is kept as text, so 0x54 becomes "T" and 0 becomes a string holding one NUL, not an
    // empty one.
    bool mandatoryChar(std::string& out, std::string_view name) {
        uint8_t b = 0;
        if (!mandatory(b, name)) return false;
        out = oneCharacterText(b);
        return true;
    }
    bool mandatoryText(std::string& out, size_t width, std::string_view name) {
        if (m_failed) return false;
        auto t = m_r.text(width);
        if (!t) return missing(name, width);
        out = trimSpace(*t);
        return true;
    }
    bool skipMandatory(size_t n, std::string_view name) {
        if (m_failed) return false;
        if (!m_r.skip(n)) return missing(name, n);
        return true;
    }
    void skipOptional(size_t n) {
        if (!m_failed) m_r.skip(n);
    }
    size_t remaining() const { return m_r.remaining(); }
    ByteReader& reader() { return m_r; }
    bool failed() const { return m_failed; }
    const std::optional<Error>& error() const { return m_error; }

private:
    // Dereferences without a check, so callers must first compare remaining() with sizeof(T). Any
    // width other than 1, 2 or 4 is read as 8 bytes.
    template <typename T>
    T read() {
        if constexpr (sizeof(T) == 1) return static_cast<T>(*m_r.u8());
        else if constexpr (sizeof(T) == 2) return static_cast<T>(*m_r.u16());
        else if constexpr (sizeof(T) == 4) return static_cast<T>(*m_r.u32());
        else return static_cast<T>(*m_r.u64());
    }
    // Returns false so that a caller can record the failure and report it in one statement. The
    // m_failed tests in the callers keep the first error from being overwritten.
    bool missing(std::string_view name, size_t width) {
        m_failed = true;
        m_error = formatError(std::nullopt, "Config Response %v ends before field %v: %v of %v bytes remain", m_where, name,
                             m_r.remaining(), width);
        return false;
    }

    ByteReader m_r;
    std::string m_where;
    bool m_failed = false;
    std::optional<Error> m_error;
};

// Both macros expect locals named f and c; T is unused because the member's own type sets the
// width. The dropped result is picked up by f.failed() at the end of readArea.
#define VM_MANDATORY(T, N) f.mandatory(c.N, #N);
#define VM_OPTIONAL(T, N) f.optional(c.N);

// Fills the fields of one area. An unknown id is accepted and ignored, as are bytes past the known
// fields, so longer or new areas do not break parsing. An area given twice overwrites its earlier
// values.
Status readArea(config& c, uint16_t id, std::span<const uint8_t> data) {
    FieldReader f(data, formatText("area %v", id));
    switch (id) {
        case 1:
            f.mandatoryChar(c.M_sDefaultTransactionSemantics, "M_sDefaultTransactionSemantics");
            break;
        case 6:
            f.mandatory(c.M_uANSIDateTimeSupport, "M_uANSIDateTimeSupport");
            f.mandatoryChar(c.M_sDefaultDateForm, "M_sDefaultDateForm");
            break;
        case 7:
            f.mandatoryChar(c.M_sDefaultRowSize, "M_sDefaultRowSize");
            f.skipMandatory(1, "(unused byte)");
            f.mandatory(c.M_uMaxMultiTSRSegmentCount, "M_uMaxMultiTSRSegmentCount");
            f.mandatory(c.M_uMaxMultiTSRSegmentSize, "M_uMaxMultiTSRSegmentSize");
            f.optional(c.M_uMaxRowSizeInBytes);
            f.optional(c.M_uMaxLOBSizeInBytes);
            VELLAMAR_CONFIG_AREA7_LIMITS(VM_OPTIONAL)
            break;
        case 9:
            f.mandatory(c.M_uSSOSupported, "M_uSSOSupported");
            break;
        // The bytes are 12 mandatory, 6 optional, 1 skipped and 7 optional. An area of 20 bytes
        // therefore ends after M_uPartitionLevelLockingSupport, and the six fields after it are
        // left as they were.
        case 10:
            VELLAMAR_CONFIG_AREA10_MANDATORY(VM_MANDATORY)
            VELLAMAR_CONFIG_AREA10_OPTIONAL1(VM_OPTIONAL)
            f.skipOptional(1);
            VELLAMAR_CONFIG_AREA10_OPTIONAL2(VM_OPTIONAL)
            break;
        case 11:
            VELLAMAR_CONFIG_AREA11_MANDATORY(VM_MANDATORY)
            VELLAMAR_CONFIG_AREA11_OPTIONAL1(VM_OPTIONAL)
            f.skipOptional(1);
            VELLAMAR_CONFIG_AREA11_OPTIONAL2(VM_OPTIONAL)
            break;
        case 12:
            f.mandatory(c.M_uLoadIdentityColumnSupport, "M_uLoadIdentityColumnSupport");
            f.optional(c.M_uRushOutputNoSpoolSupport);
            f.optional(c.M_uCheckWorkloadSupport);
            f.optional(c.M_uTidalXProtocolSupport);
            f.optional(c.M_uMonitorPartitionAsyncAbort);
            f.optional(c.M_uMultipleTransformSupport);
            break;
        case 13:
            if (f.mandatoryText(c.M_sPDEVersion, 30, "M_sPDEVersion") &&
                f.mandatoryText(c.M_sDatabaseVersion, 32, "M_sDatabaseVersion"))
                c.M_uDatabaseVersionNumber = databaseVersionNumber(c.M_sDatabaseVersion);
            break;
        case 14:
            VELLAMAR_CONFIG_AREA14(VM_MANDATORY)
            break;
        default:
            break;
    }
    if (f.failed()) return fail(*f.error());
    return {};
}

#undef VM_MANDATORY
#undef VM_OPTIONAL

// JSON member name: the field name without "M_" and the lower-case type letters after it.
std::string jsonName(std::string_view field) {
    // Needs at least two characters; configToJson passes only names that start with "M_".
    // M_auAMPNumbers becomes AMPNumbers, and M_u1MBExtendedResponseSupport becomes
    // 1MBExtendedResponseSupport because a digit ends the prefix.
    field.remove_prefix(2);
    while (!field.empty() && field.front() >= 'a' && field.front() <= 'z') field.remove_prefix(1);
    return std::string(field);
}

nlohmann::ordered_json toJson(uint8_t v) { return v; }
nlohmann::ordered_json toJson(uint16_t v) { return v; }
nlohmann::ordered_json toJson(uint32_t v) { return v; }
nlohmann::ordered_json toJson(uint64_t v) { return v; }
nlohmann::ordered_json toJson(const std::string& v) { return v; }
nlohmann::ordered_json toJson(const vproc& v) {
    return nlohmann::ordered_json{{"Number", v.M_uVProcNumber}, {"State", v.M_uVProcState}};
}
nlohmann::ordered_json toJson(const charset& v) {
    return nlohmann::ordered_json{{"Name", v.M_sCharsetName}, {"Code", v.M_uCharsetCode}};
}
template <typename T>
nlohmann::ordered_json toJson(const std::vector<T>& list) {
    if (list.empty()) return nullptr;
    auto a = nlohmann::ordered_json::array();
    for (const auto& e : list) a.push_back(toJson(e));
    return a;
}

// Going through std::to_string prints a uint8_t as a number; appended directly to a string it
// would become a character.
std::string debugValue(uint8_t v) { return std::to_string(v); }
std::string debugValue(uint16_t v) { return std::to_string(v); }
std::string debugValue(uint32_t v) { return std::to_string(v); }
std::string debugValue(uint64_t v) { return std::to_string(v); }
std::string debugValue(const std::string& v) { return v; }
std::string debugValue(const vproc& v) {
    return formatText("{M_uVProcNumber:%v M_uVProcState:%v}", v.M_uVProcNumber, v.M_uVProcState);
}
std::string debugValue(const charset& v) {
    return formatText("{M_sCharsetName:%v M_uCharsetCode:%v m_uInternationalHash:%v}", v.M_sCharsetName, v.M_uCharsetCode,
                    v.m_uInternationalHash);
}
template <typename T>
std::string debugValue(const std::vector<T>& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += ' ';
        s += debugValue(list[i]);
    }
    return s + "]";
}

}  // namespace

std::string oneCharacterText(uint8_t code) {
    std::string s;
    if (code < 0x80) {
        s += static_cast<char>(code);
    } else {
        // Codes 0x80 to 0xFF take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
        s += static_cast<char>(0xC0 | (code >> 6));
        s += static_cast<char>(0x80 | (code & 0x3F));
    }
    return s;
}

Result<config> parseConfigResponseBody(std::span<const uint8_t> body) {
    config c;
    FieldReader f(body, "fixed part");
    f.mandatory(c.M_uFirstSessionNumber, "M_uFirstSessionNumber");
    f.mandatory(c.M_uFirstRequestNumber, "M_uFirstRequestNumber");
    f.mandatory(c.M_uMaxSessionCount, "M_uMaxSessionCount");
    // One test covers the three reads above as well, because a failed reader makes this one fail
    // too.
    if (!f.mandatory(c.M_uIFPCount, "M_uIFPCount")) return fail(*f.error());
    // Counts come from the peer: each entry is checked before it is read, so a count larger than
    // the body fails instead of reserving or reading what is not there.
    for (uint32_t i = 0; i < c.M_uIFPCount; ++i) {
        vproc v;
        f.mandatory(v.M_uVProcNumber, "M_aVProcs");
        f.mandatory(v.M_uVProcState, "M_aVProcs");
        // Each entry takes 4 bytes, the last of them unused, and is appended only after all 4 were
        // there.
        if (!f.skipMandatory(1, "M_aVProcs")) return fail(*f.error());
        c.M_aVProcs.push_back(v);
    }
    if (!f.mandatory(c.M_uAMPCount, "M_uAMPCount")) return fail(*f.error());
    for (uint32_t i = 0; i < c.M_uAMPCount; ++i) {
        uint16_t amp = 0;
        if (!f.mandatory(amp, "M_auAMPNumbers")) return fail(*f.error());
        c.M_auAMPNumbers.push_back(amp);
    }
    f.mandatory(c.M_uDefaultCharsetCode, "M_uDefaultCharsetCode");
    f.skipMandatory(1, "(unused byte)");
    if (!f.mandatory(c.M_uCharsetCount, "M_uCharsetCount")) return fail(*f.error());
    for (uint32_t i = 0; i < c.M_uCharsetCount; ++i) {
        charset cs;
        f.mandatory(cs.M_uCharsetCode, "M_aCharsets");
        f.mandatory(cs.m_uInternationalHash, "M_aCharsets");
        if (!f.mandatoryText(cs.M_sCharsetName, 30, "M_aCharsets")) return fail(*f.error());
        c.M_aCharsets.push_back(std::move(cs));
    }
    f.mandatoryChar(c.M_sInDoubtSessionsExist, "M_sInDoubtSessionsExist");
    f.mandatory(c.m_uExtensionAreaFollows, "m_uExtensionAreaFollows");
    if (f.failed()) return fail(*f.error());

    ByteReader& r = f.reader();
    // Continues where the fixed part ended. The loop goes by the bytes left rather than by
    // m_uExtensionAreaFollows, and a tail under 4 bytes, too short for an id and a length, is
    // ignored.
    while (r.remaining() >= 4) {
        uint16_t id = *r.u16();
        uint16_t length = *r.u16();
        // The length excludes the 4 bytes of id and length. Handing readArea just this slice stops
        // a short area from reading into the next one.
        auto data = r.bytes(length);
        if (!data)
            return fail(formatError(std::nullopt, "Config Response area %v of length %v runs past the body: %v bytes remain",
                                    id, length, r.remaining()));
        if (auto st = readArea(c, id, *data); !st) return fail(st.error());
    }
    return c;
}

std::string configToJson(const config& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
#define VM_JSON(T, N) \
    if constexpr (std::string_view(#N).starts_with("M_")) j[jsonName(#N)] = toJson(c.N);
    // The prefix test drops m_uExtensionAreaFollows, the one field whose name starts with a
    // lower-case m_. Dumping with `replace` turns invalid UTF-8 in the text fields into U+FFFD
    // where the default handler would throw.
    VELLAMAR_CONFIG_FIELDS(VM_JSON)
#undef VM_JSON
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string configToDebugText(const config& c) {
    std::string s = "{";
    bool first = true;
#define VM_DEBUG(T, N)                      \
    if (!first) s += ' ';                   \
    first = false;                          \
    s += #N;                                \
    s += ':';                               \
    s += debugValue(c.N);
    // Takes the whole list, m_uExtensionAreaFollows included. Text is not quoted, so the result is
    // for reading and cannot be parsed back reliably.
    VELLAMAR_CONFIG_FIELDS(VM_DEBUG)
#undef VM_DEBUG
    return s + "}";
}

std::vector<uint8_t> makeClientConfigParcel() {
    std::vector<uint8_t> body;
    ByteWriter w(body);
    // A feature is a tag, the length of its value alone, and the value; an empty value still
    // writes a length of 0.
    auto feature = [&](uint16_t tag, std::span<const uint8_t> value) {
        w.u16(tag);
        w.u16(static_cast<uint16_t>(value.size()));
        w.bytes(value);
    };
    const uint8_t gssVersion[] = {security::LibVellGSSMajorVersion, security::LibVellGSSMinorVersion,
                                  security::LibVellGSSMaintVersion, security::LibVellGSSEfixVersion};
    const uint8_t one[] = {1};
    // The leading word is 4 bytes and the seven features add 8, 16, 4, 5, 5, 4 and 4, which makes
    // the 50 bytes the header states.
    w.u32(1);
    feature(2, gssVersion);
    feature(1, asBytes("VKP 15.00.00"));
    feature(4, {});
    feature(8, one);
    feature(11, one);
    feature(14, {});
    feature(15, {});
    return makeParcelEx(false, flavor::PCLCLIENTCONFIG, {std::span<const uint8_t>(body)});
}

}  // namespace vellamar::driver
