/*
 * Builds and takes apart the parcels and messages of the wire protocol, and turns its numeric
 * codes into names and type facts. On the way out, bodies are framed into parcels, parcels are
 * joined behind 52 bytes of header room, and the header is filled in last, when the body length is
 * known. On the way in, a quick walk over plain header peeks accepts well-formed input without
 * building text; only when it gives up does a slower walk repeat the work to word the failure. The
 * two walks must therefore agree on what they refuse. Views handed back point into the caller's
 * bytes and last no longer than those do.
 */
#include "driver/core/wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace vellamar::driver {

namespace {

// The position is the flavor number, so 8 reads PCLSUCCESS and 12 reads PCLENDREQUEST. Empty
// strings hold the places of numbers without a name; dropping or adding one would shift the names
// behind it. The fixed array size does not catch a missing entry, because a shorter list still
// compiles and leaves empty names at the end.
constexpr std::array<std::string_view, 216> kFlavorNames = {
    "", "PCLREQUEST", "PCLRUNSTARTUP", "PCLDATA", "PCLRESP", "PCLKEEPRESP", "PCLABORT", "PCLCANCEL",
    "PCLSUCCESS", "PCLFAILURE", "PCLRECORD", "PCLENDSTATEMENT", "PCLENDREQUEST", "PCLFMREQ",
    "PCLFMRUNSTARTUP", "PCLVALUE", "PCLNULLVALUE", "PCLOK", "PCLFIELD", "PCLNULLFIELD", "PCLTITLESTART",
    "PCLTITLEEND", "PCLFORMATSTART", "PCLFORMATEND", "PCLSIZESTART", "PCLSIZEEND", "PCLSIZE", "PCLRECSTART",
    "PCLRECEND", "PCLPROMPT", "PCLENDPROMPT", "PCLREWIND", "PCLNOP", "PCLWITH", "PCLPOSITION", "PCLENDWITH",
    "PCLLOGON", "PCLLOGOFF", "PCLRUN", "PCLRUNRESP", "PCLUCABORT", "PCLHOSTSTART", "PCLCONFIG",
    "PCLCONFIGRESP", "PCLSTATUS", "PCLIFPSWITCH", "PCLPOSSTART", "PCLPOSEND", "PCLBULKRESP", "PCLERROR",
    "PCLDATE", "PCLROW", "PCLHUTCREDBS", "PCLHUTDBLK", "PCLHUTDELTBL", "PCLHUTINSROW", "PCLHUTRBLK",
    "PCLHUTSNDBLK", "PCLENDACCLOG", "PCLHUTRELQVSLK", "PCLHUTNOP", "PCLHUTBLD", "PCLHUTBLDRSP",
    "PCLHUTGETDDT", "PCLHUTGETDDTRSP", "PCLHUTIDx", "PCLHUTIDxRsp", "PCLFIELDSTATUS", "PCLINDICDATA",
    "PCLINDICREQ", "PCLINDSTATREQ", "PCLDATAINFO", "PCLIVRUNSTARTUP", "PCLHUTRECVY", "PCLHUTRECVYRSP",
    "PCLHUTAEN", "PCLHUTAENRSP", "PCLHUTEVT", "PCLHUTUEV", "PCLHUTMED", "PCLCLEANUP", "PCLHUTSTBL",
    "PCLHUTSTBLRSP", "PCLHUTBKDN", "PCLHUTBKDNRSP", "PCLOPTIONS", "PCLPREPINFO", "PCLIMPLOGON", "PCLCONNECT",
    "PCLLSN", "PCLHUTCKDMPDONE", "", "", "", "", "", "", "", "", "", "PCLASSIGN", "PCLASSIGNRSP",
    "PCLMATCHTAG", "PCLERECDATA", "PCLEINDDATA", "PCLERRORCNT", "PCLSESSINFO", "PCLSESSINFORESP",
    "PCLHUTM3FBPROC", "PCLHUTP90FBPROC", "PCLHUTM3FBSTID", "PCLHUTP90FBSTID", "PCLHUTM3CLUSTER",
    "PCLHUTP90CLUSTER", "PCLSESSOPT", "PCLVOTEREQUEST", "PCLVOTETERM", "PCLCMMT2PC", "PCLABRT2PC",
    "PCLFORGET", "PCLCURSORHOST", "PCLCURSORQVS", "PCLFLAGGER", "", "", "PCLPREPINFOX", "PCLSESSINFOX",
    "PCLSESSINFORESPX", "PCLMULTITSR", "PCLSPOPTIONS", "PCLSSOAUTHREQ", "PCLSSOAUTHRESP", "PCLSSOREQ",
    "PCLSSODOMAIN", "PCLSSORESP", "PCLSSOAUTHINFO", "PCLUSERNAMEREQ", "PCLUSERNAMERESP", "PCLXSESSINFOREQ",
    "PCLXSESSINFORESP", "PCLMULTIPARTDATA", "PCLENDMULTIPARTDATA", "PCLMULTIPARTINDICDATA",
    "PCLENDMULTIPARTINDICDATA", "PCLMULTIPARTRECORD", "PCLENDMULTIPARTRECORD", "PCLDATAINFOX",
    "PCLMUTIPARTRUNSTARTUP", "PCLMULTIPARTREQ", "PCLELICITDATAMAILBOX", "PCLELICITDATA", "PCLELICITFILE",
    "PCLELICITDATARECEIVED", "PCLBIGRESP", "PCLBIGKEEPRESP", "PCLHUTLOB", "PCLHUTLOBRSP", "PCLSETPOSITION",
    "PCLROWPOSITION", "PCLOFFSETPOSITION", "PCLEXTLOGON", "PCLDIRROLE", "PCLDIRPROFILE", "PCLAUTHINFO",
    "PCLERRORINFO", "PCLGTWCONFIG", "PCLCLIENTCONFIG", "PCLAUTHMECH", "PCLINTSP", "PCLSTATEMENTINFO",
    "PCLSTATEMENTINFOEND", "PCLRESULTSUMMARY", "PCLRESULTSET", "PCLWALFLUSH", "PCLWAITFLUSH",
    "PCLRESULTSETCURPOS", "PCLELICTDATABYNAME", "PCLWALFLUSH_RRR_LAST", "PCLWALFLUSH_RRR",
    "PCLRESULTSETSELECTION", "PCLLOGONFAILRSN", "", "", "", "", "", "PCLAUTHINFOEON", "", "",
    "PCLCLIENTATTRIBUTES", "PCLFETCHROWCOUNT", "PCLDATAINFOSP", "PCLSTMTERROR", "PCLHOSTSUPPORT",
    "PCLSESSIONSTATUS", "PCLSESSIONSTATUSRESP", "PCLCONTINUECONTEXT", "PCLCONTROLDATASTART",
    "PCLCONTROLDATAEND", "PCLCORRELATIONTAG", "PCLRECOVERABLEPROTOCOL", "PCLREDRIVE", "PCLACKREQUESTED",
    "PCLOVERRIDEDBGENVALUES", "PCLREDRIVESUPPORTED", "PCLSTMTSTATUS", "PCLSECURITYPOLICY",
    "PCLPROXYSECURITYPOLICY", "PCLSECURITYUSED", "PCLMESSAGEAUDITINFO", "PCLGTWHOSTGROUP", "PCLPROXYCONFIG",
    "PCLSECUREATTRIBUTE", "PCLCONTROLDATASUPPORTEDBYDBS", "PCLRECOVERABLENPSUPPORTED",
    "PCLINLINELOBRESPONSE",
};

// Indexed by the kind byte of a message header, in step with the msgkind constants: Start is 5 in
// both. The empty entry keeps 0 from naming a kind.
constexpr std::array<std::string_view, 16> kMessageKindNames = {
    "", "Assign", "Reassign", "Connect", "Reconnect", "Start", "Continue", "Abort", "Logoff", "Test", "Config",
    "AuthMethods", "SSO", "Elicit", "ElicitStartResp", "MessageReceived"};

// Indexed by the class byte once its protected bit is masked off; an unmasked 0x82 would lie past
// the end and read "unknown".
constexpr std::array<std::string_view, 3> kMessageClassNames = {"", "Request", "Response"};

constexpr std::array<std::string_view, 9> kContentTypeNames = {
    "", "ParamMarker", "RSColumn", "RSSummary", "AGKColumn", "SPParameter", "SPRSColumn", "EstProcTime", "ParamValue"};

constexpr std::array<std::string_view, 6> kLayoutTypeNames = {
    "", "FullContent", "LimitedContent", "Statistic", "EndOfList", "StructContent"};

// Pairs a cooked type code with its facts, so that the table can be both indexed and binary
// searched by code.
struct TypeRow {
    uint16_t code;
    DataTypeInfo info;
};

// Rows must stay in ascending order of code, because dataTypeInfo falls back to a binary search.
// The values after the code are prefix byte count, variable length, precision and scale, bindable,
// and name: 448 is a VARCHAR with a 2-byte prefix, variable length, no precision and bindable.
// Names repeat across codes (504 and 508 are both ARRAY), so a name does not lead back to one
// code.
constexpr TypeRow kDataTypes[] = {
    {400, {8, true, false, false, "BLOB"}},
    {404, {0, false, false, true, "BLOB"}},
    {408, {2, true, false, true, "LOCATOR(BLOB)"}},
    {412, {0, true, false, false, "BLOB"}},
    {416, {8, true, false, false, "CLOB"}},
    {420, {0, false, false, true, "CLOB"}},
    {424, {2, true, false, true, "LOCATOR(CLOB)"}},
    {428, {0, true, false, false, "CLOB"}},
    {440, {0, true, false, false, "STRUCT"}},
    {448, {2, true, false, true, "VARCHAR"}},
    {452, {0, false, false, true, "CHAR"}},
    {456, {2, true, false, true, "LONG VARCHAR"}},
    {464, {2, true, false, false, "VARGRAPHIC"}},
    {468, {0, false, false, false, "GRAPHIC"}},
    {472, {2, true, false, false, "LONG VARGRAPHIC"}},
    {480, {0, false, false, true, "FLOAT"}},
    {484, {0, false, true, true, "DECIMAL"}},
    {496, {0, false, false, true, "INTEGER"}},
    {500, {0, false, false, true, "SMALLINT"}},
    {504, {2, true, false, false, "ARRAY"}},
    {508, {2, true, false, false, "ARRAY"}},
    {512, {2, true, false, false, "DATASET STORAGE FORMAT AVRO"}},
    {516, {2, true, false, false, "DATASET STORAGE FORMAT CSV"}},
    {600, {0, false, false, true, "BIGINT"}},
    {604, {1, true, true, true, "NUMBER"}},
    {688, {2, true, false, true, "VARBYTE"}},
    {692, {0, false, false, true, "BYTE"}},
    {696, {2, true, false, true, "LONG VARBYTE"}},
    {748, {0, false, false, true, "DATE"}},
    {752, {0, false, false, true, "DATE"}},
    {756, {0, false, false, true, "BYTEINT"}},
    {760, {0, false, true, true, "TIME"}},
    {764, {0, false, true, true, "TIMESTAMP"}},
    {768, {0, false, true, true, "TIME WITH TIME ZONE"}},
    {772, {0, false, true, true, "TIMESTAMP WITH TIME ZONE"}},
    {776, {0, false, false, true, "INTERVAL YEAR"}},
    {780, {0, false, false, true, "INTERVAL YEAR TO MONTH"}},
    {784, {0, false, false, true, "INTERVAL MONTH"}},
    {788, {0, false, false, true, "INTERVAL DAY"}},
    {792, {0, false, false, true, "INTERVAL DAY TO HOUR"}},
    {796, {0, false, false, true, "INTERVAL DAY TO MINUTE"}},
    {800, {0, false, true, true, "INTERVAL DAY TO SECOND"}},
    {804, {0, false, false, true, "INTERVAL HOUR"}},
    {808, {0, false, false, true, "INTERVAL HOUR TO MINUTE"}},
    {812, {0, false, true, true, "INTERVAL HOUR TO SECOND"}},
    {816, {0, false, false, true, "INTERVAL MINUTE"}},
    {820, {0, false, true, true, "INTERVAL MINUTE TO SECOND"}},
    {824, {0, false, true, true, "INTERVAL SECOND"}},
    {832, {0, false, false, true, "PERIOD(DATE)"}},
    {836, {0, false, true, true, "PERIOD(TIME)"}},
    {840, {0, false, true, true, "PERIOD(TIME WITH TIME ZONE)"}},
    {844, {2, false, true, true, "PERIOD(TIMESTAMP)"}},
    {848, {2, false, true, true, "PERIOD(TIMESTAMP WITH TIME ZONE)"}},
    {852, {8, true, false, true, "XML"}},
    {856, {0, true, false, true, "XML"}},
    {860, {2, true, false, true, "LOCATOR(XML)"}},
    {880, {8, true, false, true, "JSON"}},
    {884, {2, true, false, true, "LOCATOR(JSON)"}},
    {888, {0, false, false, true, "JSON"}},
};

// Statement kinds whose one-column results are lines of messages, as closed ranges.
constexpr std::pair<uint16_t, uint16_t> kMessagesResultSetTypes[] = {
    {6, 19},    {23, 24},   {34, 35},   {46, 46},   {97, 101},  {103, 104}, {106, 107}, {114, 115},
    {118, 120}, {122, 126}, {130, 130}, {134, 151}, {154, 154}, {164, 164}, {169, 172}, {177, 183},
    {186, 194}, {216, 221}, {231, 231}, {233, 233}, {237, 238}, {242, 244}};

// Wraps the text in quotes and doubles a quote character found inside, so that it cannot end the
// quoted part early: a"b with a double quote becomes "a""b". Only the quote in use is doubled; the
// other kind passes through as it is.
void appendQuoted(std::string& out, std::string_view text, char quote) {
    out += quote;
    for (char c : text) {
        out += c;
        if (c == quote) out += c;
    }
    out += quote;
}

}  // namespace

// These spans only view the constant arrays above, which live as long as the program, so names
// taken from them may be kept.
const std::span<const std::string_view> FLAVOR{kFlavorNames};
const std::span<const std::string_view> MESSAGE_KIND{kMessageKindNames};
const std::span<const std::string_view> MESSAGE_CLASS{kMessageClassNames};
const std::span<const std::string_view> CONTENT_TYPE{kContentTypeNames};
const std::span<const std::string_view> LAYOUT_TYPE{kLayoutTypeNames};

// A gap in a table and an index beyond its end give the same answer, so callers can pass numbers
// straight from the wire without checking them first. The view returned refers to the table's own
// text or to a literal, and nothing is allocated.
std::string_view lookupName(std::span<const std::string_view> table, size_t index) {
    if (index >= table.size() || table[index].empty()) return "unknown";
    return table[index];
}

// The mask lets a flavor be passed as read from the wire: 0x8008 and 8 both give PCLSUCCESS.
std::string_view flavorName(uint16_t flavor) { return lookupName(kFlavorNames, flavor & 0x7FFF); }

namespace {

// Writes the header first and then lets `copyInputs` add the body, so `bodyLength` must be exactly
// what `copyInputs` writes; nothing here compares the two, and a difference would put a wrong
// length on the wire.
std::vector<uint8_t> frameParcel(bool forceAPH, uint16_t flavorValue, size_t bodyLength, auto&& copyInputs) {
    // The length field counts the header too, and the short form has 16 bits for it. A body of
    // 65531 bytes still fits (65535 in all), while 65532 bytes need the long header and announce
    // 65540.
    bool longHeader = forceAPH || bodyLength + 4 > 0xFFFF;
    size_t headerSize = longHeader ? 8 : 4;
    std::vector<uint8_t> parcel;
    parcel.reserve(headerSize + bodyLength);
    ByteWriter w(parcel);
    if (longHeader) {
        w.u16(static_cast<uint16_t>(flavorValue | kLongHeaderBit));
        w.u16(0);
        w.u32(static_cast<uint32_t>(bodyLength + 8));
    } else {
        // Bit 15 is cleared even if the caller passed it, because a reader that saw it would
        // expect eight header bytes where only four are written.
        w.u16(static_cast<uint16_t>(flavorValue & 0x7FFF));
        w.u16(static_cast<uint16_t>(bodyLength + 4));
    }
    copyInputs(w);
    return parcel;
}

}  // namespace

std::vector<uint8_t> makeParcelEx(bool forceAPH, uint16_t flavorValue,
                                  std::initializer_list<std::span<const uint8_t>> aabyInputs) {
    // The total is summed before anything is written, since the header that carries it comes ahead
    // of the inputs, which are then joined into one body.
    size_t bodyLength = 0;
    for (auto in : aabyInputs) bodyLength += in.size();
    return frameParcel(forceAPH, flavorValue, bodyLength, [&](ByteWriter& w) {
        for (auto in : aabyInputs) w.bytes(in);
    });
}

namespace {

// `v` big-endian at `at`, in one store.
template <typename U>
void storeBigEndian(uint8_t* at, U v) {
    // The value is swapped only on a little-endian machine. The copy through memcpy lets `at` have
    // any alignment, which header fields at odd offsets such as 3 need.
    const U big = std::endian::native == std::endian::big ? v : std::byteswap(v);
    std::memcpy(at, &big, sizeof big);
}

// Used both to size the buffer and to choose the header that is written, so the two cannot
// disagree. The limit must stay the same as in frameParcel, or appendParcel and makeParcelEx would
// frame the same body differently.
size_t parcelHeaderSize(size_t bodySize) { return bodySize + 4 > 0xFFFF ? 8 : 4; }

// The parcel's header and body at `at`, which has room for both; returns where the parcel ends.
uint8_t* writeParcel(uint8_t* at, uint16_t flavorValue, std::span<const uint8_t> body) {
    // Unlike makeParcelEx, there is no way to force the long header here: the body size alone
    // decides.
    if (parcelHeaderSize(body.size()) == 8) {
        const uint16_t flavor = static_cast<uint16_t>(flavorValue | kLongHeaderBit);
        const uint32_t length = static_cast<uint32_t>(body.size() + 8);
        const std::array<uint8_t, 8> head = {static_cast<uint8_t>(flavor >> 8), static_cast<uint8_t>(flavor), 0, 0,
                                             static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        std::memcpy(at, head.data(), head.size());
        at += head.size();
    } else {
        // Flavor and length in one store.
        storeBigEndian(at, uint32_t{static_cast<uint16_t>(flavorValue & 0x7FFF)} << 16 | static_cast<uint16_t>(body.size() + 4));
        // The flavor sits in the upper half of the stored word and the length in the lower: flavor
        // 10 with a 12-byte body is 0x000A0010, which goes out as 00 0A 00 10.
        at += 4;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!body.empty()) std::memcpy(at, body.data(), body.size());
    return at + body.size();
}

}  // namespace

// Goes through appendParcels as a list of one, so that single and grouped parcels are framed by
// the same code. The part lives on the stack, which is enough because it is used only during the
// call.
void appendParcel(std::vector<uint8_t>& out, uint16_t flavorValue, std::span<const uint8_t> body) {
    const ParcelPart part{flavorValue, body};
    appendParcels(out, std::span<const ParcelPart>(&part, 1));
}

// Bytes already in `out` stay in front of the new parcels. The bodies must not be views into `out`
// itself, because growing it may move its storage and leave them dangling.
void appendParcels(std::vector<uint8_t>& out, std::span<const ParcelPart> parcels) {
    // Headers and bodies go in with one growth of the buffer: a message's parcels are appended
    // one after another, and a growth per parcel would cost each of them as much again.
    size_t total = 0;
    // This sum must match what writeParcel writes byte for byte, since writeParcel does not check
    // for room. Two bodies of 10 and 0 bytes make 14 + 4 = 18.
    for (const ParcelPart& p : parcels) total += parcelHeaderSize(p.body.size()) + p.body.size();
    const size_t at = out.size();
    out.resize(at + total);
    // Taken only after the resize, which may have moved the buffer. Each call then returns the
    // place where the next parcel starts.
    uint8_t* next = out.data() + at;
    for (const ParcelPart& p : parcels) next = writeParcel(next, p.flavor, p.body);
}

// The same framing for inputs that own their bytes; an empty list gives a parcel that is only a
// header.
std::vector<uint8_t> makeParcelEx(bool forceAPH, uint16_t flavorValue, std::span<const std::vector<uint8_t>> aabyInputs) {
    size_t bodyLength = 0;
    for (const auto& in : aabyInputs) bodyLength += in.size();
    return frameParcel(forceAPH, flavorValue, bodyLength, [&](ByteWriter& w) {
        for (const auto& in : aabyInputs) w.bytes(in);
    });
}

void writeMessageHeader(std::span<uint8_t, kMessageHeaderSize> header, uint8_t messageClass, uint8_t messageKind,
                        uint32_t sessionNumber, uint64_t authenticationNonce, uint32_t requestNumber, uint8_t charsetCode,
                        uint32_t bodyLength) {
    // Each field in one store: every message goes through here.
    auto put = [&header]<typename U>(size_t at, U v) { storeBigEndian(header.data() + at, v); };
    // Must come before the fields: it clears the bytes that none of them sets, namely offsets 6,
    // 7, 10 to 19, 36 and 38 to 51, so that old buffer contents are not sent.
    std::fill(header.begin(), header.end(), uint8_t{0});
    header[0] = kProtocolVersion;
    header[1] = messageClass;
    header[2] = messageKind;
    // The body length is split into two halves that do not lie side by side. For 70000, which is
    // 0x11170, offset 3 gets 0x0001 and offset 8 gets 0x1170; messageBodyLength joins them again.
    put(3, static_cast<uint16_t>(bodyLength >> 16));
    header[5] = kHeaderFlags;
    put(8, static_cast<uint16_t>(bodyLength & 0xFFFF));
    // `put` takes the width of a field from the type of its argument: four bytes here, eight for
    // the nonce at 24 and four at 32. Changing a parameter's type would overwrite the neighbouring
    // fields or leave part of one at zero.
    put(20, sessionNumber);
    put(24, authenticationNonce);
    put(32, requestNumber);
    header[37] = charsetCode;
}

// The inputs must already be framed parcels, since they are copied unchanged. The room in front
// holds zeros until writeMessageHeader fills it, and an empty list gives a message of just that
// room.
std::vector<uint8_t> parcelsBehindHeaderRoom(std::span<const std::vector<uint8_t>> aabyParcels) {
    size_t bodyLength = 0;
    for (const auto& p : aabyParcels) bodyLength += p.size();
    // Reserved before the header's room is made, so that the message is allocated once.
    std::vector<uint8_t> message;
    message.reserve(kMessageHeaderSize + bodyLength);
    message.resize(kMessageHeaderSize);
    for (const auto& p : aabyParcels) message.insert(message.end(), p.begin(), p.end());
    return message;
}

std::vector<uint8_t> makeMessage(uint8_t messageClass, uint8_t messageKind, uint32_t sessionNumber,
                                 uint64_t authenticationNonce, uint32_t requestNumber, uint8_t charsetCode,
                                 std::span<const std::vector<uint8_t>> aabyParcels) {
    std::vector<uint8_t> message = parcelsBehindHeaderRoom(aabyParcels);
    // The header is written once the parcels are in place, so that the length it announces comes
    // from the finished message rather than from a second sum.
    writeMessageHeader(std::span<uint8_t, kMessageHeaderSize>(message.data(), kMessageHeaderSize), messageClass, messageKind,
                       sessionNumber, authenticationNonce, requestNumber, charsetCode,
                       static_cast<uint32_t>(message.size() - kMessageHeaderSize));
    return message;
}

uint32_t messageBodyLength(std::span<const uint8_t> header) {
    // This check is also what allows the optional reads below to be dereferenced untested: the
    // offsets they touch, 3 to 4 and 8 to 9, lie well inside 52 bytes.
    if (header.size() < kMessageHeaderSize) return 0;
    ByteReader r(header);
    r.skip(3);
    uint32_t high = *r.u16();
    r.seek(8);
    uint32_t low = *r.u16();
    return (high << 16) | low;
}

// Input that peekParcelHeader refuses fails at one of the checks below, which repeat its rules in
// the same order. A rule changed in one must be changed in the other, or a refused header would
// come back from here as a good one.
Result<ParcelHeader> readParcelHeader(std::span<const uint8_t> view) {
    if (auto h = peekParcelHeader(view)) return *h;
    // What follows only puts the fault into words.
    ByteReader r(view);
    ParcelHeader h;
    auto flavor = r.u16();
    // Fails with fewer than two bytes left, before there is a flavor to name in the message.
    if (!flavor) return fail(formatError(std::nullopt, "Parcel header cut short: %v bytes remain", view.size()));
    h.flavor = *flavor;
    h.cookedFlavor = static_cast<uint16_t>(h.flavor & 0x7FFF);
    if (h.flavor & kLongHeaderBit) {
        h.headerSize = 8;
        // The two filler bytes are skipped without looking at their value; a view that ends within
        // them or within the length gives no total.
        auto total = r.skip(2) ? r.u32() : std::nullopt;
        if (!total)
            return fail(formatError(std::nullopt, "Parcel %v %v header cut short: %v bytes remain for its 8-byte header",
                                    flavorName(h.flavor), h.cookedFlavor, view.size()));
        h.totalLength = *total;
    } else {
        h.headerSize = 4;
        auto total = r.u16();
        if (!total)
            return fail(formatError(std::nullopt, "Parcel %v %v header cut short: %v bytes remain for its 4-byte header",
                                    flavorName(h.flavor), h.cookedFlavor, view.size()));
        h.totalLength = *total;
    }
    // The length includes the header, so a short parcel must announce at least 4 and a long one at
    // least 8. A length of 0 would otherwise keep a walk at the same place for ever.
    if (h.totalLength < h.headerSize)
        return fail(formatError(std::nullopt, "Parcel %v %v length %v is shorter than its %v-byte header",
                                flavorName(h.flavor), h.cookedFlavor, h.totalLength, h.headerSize));
    return h;
}

// Adds the check that readParcelHeader leaves out, that the announced length fits the view. Bytes
// behind the parcel are allowed and cut off: a 12-byte parcel in a 40-byte view gives its first 12
// bytes.
Result<std::span<const uint8_t>> wholeParcel(std::span<const uint8_t> view) {
    // A well-formed parcel is read once; the rest is the walk that says what is wrong.
    if (const auto h = peekParcelHeader(view); h && h->totalLength <= view.size()) return view.first(h->totalLength);
    auto h = readParcelHeader(view);
    if (!h) return fail(h.error());
    if (h->totalLength > view.size())
        return fail(formatError(std::nullopt, "Parcel %v %v length %v runs past the end of the message: %v bytes remain",
                                flavorName(h->flavor), h->cookedFlavor, h->totalLength, view.size()));
    return view.first(h->totalLength);
}

// A parcel that is only a header gives an empty body, not a failure.
Result<std::span<const uint8_t>> parcelBody(std::span<const uint8_t> view) {
    if (const auto h = peekParcelHeader(view); h && h->totalLength <= view.size())
        return view.subspan(h->headerSize, h->totalLength - h->headerSize);
    // The header is read for its size and for its own faults; wholeParcel then supplies the
    // failure for a length that runs past the view.
    auto h = readParcelHeader(view);
    if (!h) return fail(h.error());
    auto whole = wholeParcel(view);
    if (!whole) return fail(whole.error());
    return whole->subspan(h->headerSize);
}

namespace {

// The place of PCLENDREQUEST in kFlavorNames, compared with cooked flavors, so an EndRequest
// parcel with a long header is recognised too.
constexpr uint16_t kEndRequest = 12;

// The walk that says what is wrong: the list the fast walks make, or the failure of the parcel
// that ends it, with its number and offset.
Result<std::vector<std::span<const uint8_t>>> listParcelsCarefully(std::span<const uint8_t> aby) {
    std::vector<std::span<const uint8_t>> views;
    views.reserve(8);
    std::span<const uint8_t> rest = aby;
    for (;;) {
        auto h = readParcelHeader(rest);
        // The parcel number in the failure counts from 1, and the offset is how much of the body
        // has been walked: a bad header after parcels of 8 and 12 bytes is parcel 3 at offset 20.
        if (!h)
            return fail(formatError(h.error(), "Malformed parcel %v at body offset %v", views.size() + 1, aby.size() - rest.size()));
        views.push_back(rest);
        // A length of at least the header size always advances, so the walk ends.
        if (h->totalLength >= rest.size()) break;
        rest = rest.subspan(h->totalLength);
    }
    return views;
}

// Walks the parcels of `aby` while `take` accepts each whole view from its header on: how many it
// walked, or 0 when a header cannot be read, `take` refuses one or, for a `strict` walk, the
// parcels do not follow one another exactly to the last byte with nothing after an EndRequest
// parcel.
template <class Take>
size_t walkParcels(std::span<const uint8_t> aby, bool strict, Take&& take) noexcept {
    // A finished walk has counted at least one parcel, so 0 is free to mean failure. An empty
    // range has no header to read and gives 0 as well.
    size_t count = 0;
    std::span<const uint8_t> rest = aby;
    for (;;) {
        const auto h = peekParcelHeader(rest);
        if (!h) return 0;
        // An overlong parcel is tested before `take` sees it. An EndRequest parcel must be the
        // last thing in the body, so even one byte after it makes a strict walk fail.
        if (strict && (h->totalLength > rest.size() || (h->cookedFlavor == kEndRequest && h->totalLength < rest.size()))) return 0;
        if (!take(rest)) return 0;
        ++count;
        // In a strict walk the length can only be equal here, because a greater one was refused
        // above; in a loose walk an overlong last parcel also ends it with success.
        if (h->totalLength >= rest.size()) return count;
        rest = rest.subspan(h->totalLength);
    }
}

// A block of rows is some thousands of parcels: counted first, their list is made in one
// allocation of its final size rather than grown and copied, page by page.
size_t countParcels(std::span<const uint8_t> aby, bool strict) noexcept {
    // Accepts every view, so only the framing rules decide the count. Nothing is allocated in this
    // pass.
    return walkParcels(aby, strict, [](std::span<const uint8_t>) { return true; });
}

// The `count` views that countParcels found there, listed in `room`'s storage.
std::vector<std::span<const uint8_t>> listParcels(std::span<const uint8_t> aby, size_t count,
                                                  std::vector<std::span<const uint8_t>> room = {}) {
    std::vector<std::span<const uint8_t>> views = std::move(room);
    // Clearing drops the old views but keeps the capacity, so the reserve below allocates only
    // when the list is longer than the storage can hold.
    views.clear();
    views.reserve(count);
    std::span<const uint8_t> rest = aby;
    for (size_t i = 0; i < count; ++i) {
        views.push_back(rest);
        // The last parcel is not stepped over, because after a loose count its length may exceed
        // what remains and the subspan would be out of range. The header is dereferenced untested
        // because countParcels has already read it with the same walk.
        if (i + 1 < count) rest = rest.subspan(peekParcelHeader(rest)->totalLength);
    }
    return views;
}

// A reply of the few parcels that a kept list has room for is listed in one walk, with the checks
// of a strict count; false when the parcels do not fit the room or the walk is not clean, and
// the two walks above decide.
bool listParcelsInRoom(std::span<const uint8_t> aby, std::vector<std::span<const uint8_t>>& room) {
    room.clear();
    return walkParcels(aby, true, [&room](std::span<const uint8_t> view) {
               // Refusing at full capacity keeps push_back from ever allocating, which matters
               // inside the noexcept walk, where a failed allocation would end the program. A list
               // without storage therefore refuses the first parcel, and the caller goes on to
               // count. What was listed before a refusal stays in `room` until the next use clears
               // it.
               if (room.size() == room.capacity()) return false;
               room.push_back(view);
               return true;
           }) != 0;
}

}  // namespace

Result<std::vector<std::span<const uint8_t>>> getParcelHeadersFromCurrent(std::span<const uint8_t> aby) {
    if (aby.empty()) return fail(formatError(std::nullopt, "The message body holds no parcel"));
    // The loose count accepts an overlong last parcel, so such a body comes back as a list. A
    // count of 0 means a header could not be read, and the careful walk then finds which one.
    if (const size_t count = countParcels(aby, false)) return listParcels(aby, count);
    return listParcelsCarefully(aby);
}

Result<std::vector<std::span<const uint8_t>>> getResponseParcels(std::span<const uint8_t> body,
                                                                 std::vector<std::span<const uint8_t>> room) {
    if (!body.empty()) {
        if (listParcelsInRoom(body, room)) return room;
        // Reached when the kept list is too small or the body is faulty, and the strict count
        // tells the two apart. On success the storage is handed on and grown once to the right
        // size.
        if (const size_t count = countParcels(body, true)) return listParcels(body, count, std::move(room));
    }
    // What follows only finds the fault and puts it into words.
    auto views = getParcelHeadersFromCurrent(body);
    // An empty body or an unreadable header has already been worded by the loose listing. What is
    // left to find is a fault that only the strict rules see.
    if (!views) return views;
    for (size_t i = 0; i < views->size(); ++i) {
        const std::span<const uint8_t> view = (*views)[i];
        // Safe to dereference because a view is listed only after its header has been read.
        const ParcelHeader h = *peekParcelHeader(view);
        // Each view runs to the end of the body, so the difference in size is where its parcel
        // starts.
        const size_t offset = body.size() - view.size();
        if (h.totalLength > view.size())
            return fail(formatError(std::nullopt, "Protocol error: parcel %v %v %v at body offset %v claims %v bytes but only %v remain",
                                    i + 1, flavorName(h.flavor), h.cookedFlavor, offset, h.totalLength, view.size()));
        // With a 20-byte body and a 4-byte EndRequest parcel at offset 12, the view holds 8 bytes
        // and the failure reports 4 bytes following.
        if (h.cookedFlavor == kEndRequest && h.totalLength < view.size())
            return fail(formatError(std::nullopt, "Protocol error: %v bytes follow the EndRequest parcel at body offset %v",
                                    view.size() - h.totalLength, offset));
    }
    return views;
}

// Uses the loose listing, so an overlong last parcel or bytes after an EndRequest parcel are not
// refused here as getResponseParcels would. A message with no bytes behind its header fails as one
// that holds no parcel.
Result<std::vector<std::span<const uint8_t>>> getMessageParcels(std::span<const uint8_t> message) {
    if (message.size() < kMessageHeaderSize)
        return fail(formatError(std::nullopt, "Message of %v bytes is shorter than its 52-byte header", message.size()));
    return getParcelHeadersFromCurrent(message.subspan(kMessageHeaderSize));
}

uint16_t peekNextCookedParcelFlavor(std::span<const uint8_t> parcelHeader) {
    auto h = readParcelHeader(parcelHeader);
    // An equal length means that this parcel is the last one, and a greater one that it claims
    // bytes the view does not have; either way there is no next flavor to read.
    if (!h || h->totalLength >= parcelHeader.size()) return 0;
    ByteReader r(parcelHeader.subspan(h->totalLength));
    // Only the two flavor bytes are needed, so a next parcel whose header is cut short after them
    // still gives its flavor.
    auto next = r.u16();
    return next ? static_cast<uint16_t>(*next & 0x7FFF) : 0;
}

std::string MessageTitle(std::span<const uint8_t> messageValue) {
    if (messageValue.size() < kMessageHeaderSize) return "";
    // The kind comes before the class, the reverse of their order in the header, and the protected
    // bit is masked from the class: class 0x82 with kind 5 reads "Start Response". Numbers without
    // a name read "unknown".
    std::string title(lookupName(MESSAGE_KIND, messageValue[2]));
    title += ' ';
    title += lookupName(MESSAGE_CLASS, messageValue[1] & 0x7F);
    return title;
}

// The parts are told apart by their commas, so a missing password keeps its place when an account
// follows: user u with account a gives "u",,'a'. A user alone gives "u" with no comma, and a full
// set gives "u","p",'a'. The account is put in single quotes, the other two in double quotes.
std::string composeCredString(bool generatedCredentials, std::string_view userName, std::string_view password,
                              std::string_view account) {
    if (generatedCredentials) {
        // Only the local views are emptied; the account is still written, so generated credentials
        // with account a give ,,'a'.
        userName = {};
        password = {};
    }
    std::string out;
    if (!userName.empty()) appendQuoted(out, userName, '"');
    if (!password.empty() || !account.empty()) out += ',';
    if (!password.empty()) appendQuoted(out, password, '"');
    if (!account.empty()) {
        out += ',';
        appendQuoted(out, account, '\'');
    }
    return out;
}

DataTypeInfo dataTypeInfo(uint16_t cookedDataTypeValue) {
    // Looked up for every value of every row a batch sends: an index by code, made at compile
    // time, instead of a search.
    static constexpr auto kIndex = [] {
        std::array<uint8_t, 1024> index{};
        // 0xFF marks a code without a row. Other entries hold a row's position in kDataTypes: 448
        // is the tenth row, so its entry is 9.
        index.fill(0xFF);
        for (size_t i = 0; i < std::size(kDataTypes); ++i)
            if (kDataTypes[i].code < index.size()) index[kDataTypes[i].code] = static_cast<uint8_t>(i);
        return index;
    }();
    // Row positions share one byte with the 0xFF mark, so a table of 255 rows or more must not
    // compile: a position could then be taken for the mark or be cut short.
    static_assert(std::size(kDataTypes) < 0xFF);
    if (cookedDataTypeValue < kIndex.size()) {
        const uint8_t i = kIndex[cookedDataTypeValue];
        // An unlisted code gives the defaults, with the name "unknown" and not bindable, rather
        // than a failure, so callers must look at the result to notice it.
        return i == 0xFF ? DataTypeInfo{} : kDataTypes[i].info;
    }
    // Codes of 1024 and above lie outside the index and are searched for here. lower_bound gives
    // the first row not below the code, so the match must still be confirmed.
    auto it = std::ranges::lower_bound(kDataTypes, cookedDataTypeValue, {}, &TypeRow::code);
    if (it != std::end(kDataTypes) && it->code == cookedDataTypeValue) return it->info;
    return DataTypeInfo{};
}

// Both ends of a range belong to it: 19 matches through {6, 19}, while 20 falls in the gap before
// {23, 24} and does not. A single kind is written with equal ends, as in {46, 46}.
bool messagesResultSet(uint16_t uActivityType) {
    return std::ranges::any_of(kMessagesResultSetTypes,
                               [&](auto r) { return uActivityType >= r.first && uActivityType <= r.second; });
}

}  // namespace vellamar::driver
