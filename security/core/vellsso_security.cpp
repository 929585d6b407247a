/*
 * Carries a connection's security state from the config handshake through logon to release.
 * GssAppendCommonMechsList gathers the mechanisms that both sides know, GssSetUserMechInfo stores
 * the user's choice, and GssInit checks that choice against the gathered set, creates the context
 * and acquires the credential. Both earlier steps must therefore have happened before GssInit.
 * GssCall, GssWrap, GssUnwrap and GssTerm add a trace and pass the work to the vxgss functions.
 * Failures are returned as status values, not thrown by the code here.
 */
#include "security/core/vellsso_security.hpp"

#include <cctype>

#include "common/format.hpp"

namespace vellamar::security {

namespace {

// Makes the lookup key for commonMechs and findMechanism, so " krb5 " and "KRB5" select the same
// mechanism.
std::string trimmedUpper(std::string_view name) {
    // The cast is needed because std::isspace is undefined for negative values, which a plain char
    // above 0x7F can have.
    auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!name.empty() && isSpace(name.front())) name.remove_prefix(1);
    while (!name.empty() && isSpace(name.back())) name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string setText(const std::set<std::string, std::less<>>& names) {
    std::string out = "[";
    for (const auto& n : names) {
        // A size above 1 means that a name already follows the bracket, so two names give "[A B]"
        // and an empty set gives "[]".
        if (out.size() > 1) out += ' ';
        out += n;
    }
    return out + "]";
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text. Otherwise doubling a backslash would find its
    // own output again and never end.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Drops the first and the last character; a single character leaves nothing.
std::string unquoted(std::string_view s) {
    if (s.size() < 2) return {};
    return std::string(s.substr(1, s.size() - 2));
}

}  // namespace

vellssoSecurity::vellssoSecurity(VxgssLogger& l) : logger(l) { initSecurityTables(); }

std::string vellssoSecurity::String() const { return formatText("vellssoSecurity:%p", static_cast<const void*>(this)); }

std::string vellssoSecurity::traceText(std::string_view op) const {
    // Without a trace log the text is not built at all, which spares each call the formatting of
    // the object's address.
    if (!logger.HasTraceLog()) return {};
    return std::string(op) + " " + String();
}

void vellssoSecurity::debugMajor(uint32_t major) const {
    if (logger.HasDebugLog()) logger.DebugLog(formatMajorStatusErrOnly(major));
}

std::string vellssoSecurity::FormatAvailableMechs() const {
    return formatText("default=%v mechs=%v", serverDefaultMechName, setText(commonMechs));
}

// The common exit for parcel errors: logs the given text and then the major code, and returns
// kFailure with the caller's minor and cause.
VxgssStatus vellssoSecurity::appendFailed(std::string_view text, uint32_t minor, const ErrorCause& cause) {
    if (logger.HasDebugLog()) logger.DebugLog(text);
    debugMajor(major::kFailure);
    return vxgssFail(major::kFailure, minor, cause);
}

// Reads one parcel, which adds at most one mechanism: a 16-bit flavor, a 16-bit length, a 32-bit
// extension, a 32-bit OID length, the OID, then optional properties. A parcel of another flavor or
// with an unknown OID is passed over with success, so it does not stop the handshake.
VxgssStatus vellssoSecurity::GssAppendCommonMechsList(std::span<const uint8_t> authMechParcel) {
    auto trace = vxgssTrace(logger, traceText("GssAppendCommonMechsList"));
    constexpr uint32_t kShort = sessionstatus::kBadParcelMinor;
    if (authMechParcel.empty())
        return appendFailed("GssAppendCommonMechsList failed: The input authentication mechanism parcel is empty.", kShort);
    ByteReader r(authMechParcel);
    auto flavor = r.u16();
    if (!flavor)
        return appendFailed(
            "GssAppendCommonMechsList failed: Unable to retrieve the parcel flavor contained in the authentication mechanism parcel.",
            kShort);
    // A long parcel header has the high bit set, so it never reads as 167 and is passed over.
    if (*flavor != 167) return {};
    // The parcel's own length is skipped and not used; the end of the input span is what limits
    // the reads.
    if (!r.skip(2))
        return appendFailed("GssAppendCommonMechsList failed: Unable to retrieve the authentication mechanism parcel's length.", kShort);
    auto extension = r.u32();
    if (!extension)
        return appendFailed(
            "GssAppendCommonMechsList failed: Unable to retrieve the mechanism configuration extension contained in the "
            "authentication mechanism parcel.",
            kShort);
    auto oidLength = r.u32();
    if (!oidLength)
        return appendFailed(
            "GssAppendCommonMechsList failed: Unable to retrieve the length of the mechanism OID contained in the "
            "authentication mechanism parcel.",
            kShort);
    auto oidBytes = r.bytes(*oidLength);
    if (!oidBytes)
        return appendFailed(
            "GssAppendCommonMechsList failed: Unable to retrieve the mechanism OID contained in the authentication mechanism parcel.",
            kShort);
    auto oid = readASN1ObjectIdentifier(*oidBytes);
    if (oid.status.Major != 0)
        return appendFailed("GssAppendCommonMechsList failed: Unable to unmarshal the mechanism OID.", 0, oid.status.Err);
    const auto& names = gMechOidsToNames();
    auto known = names.find(oidToString(oid.arcs));
    if (known == names.end()) return {};
    const std::string& name = known->second;
    // The mechanism is added before its properties are read, so it stays in the set even if a
    // truncated property makes the call fail below.
    commonMechs.insert(name);
    vxDebug(logger, "GssAppendCommonMechsList mechname: %s", name);
    // Only extension 1 is followed by properties that are read here.
    if (*extension != 1) return {};

    while (!r.atEnd()) {
        // Each property starts with 12 bytes: id, length, type and value, as 2+2+4+4. Checking for
        // them once lets the reads below be dereferenced directly.
        if (r.remaining() < 12) {
            const Error readFailure = Error::fromText("unexpected EOF");
            vxDebug(logger,
                    "GssAppendCommonMechsList failed: Unable to read the mechanism properties contained in the authentication "
                    "mechanism parcel: %v",
                    readFailure.text());
            debugMajor(major::kFailure);
            return vxgssFail(major::kFailure, kShort, readFailure);
        }
        const uint16_t id = *r.u16();
        const uint16_t length = *r.u16();
        r.skip(4);  // the value's type is not interpreted
        const uint32_t value = *r.u32();
        // Properties 16 and 112 mark this mechanism as a default when their value is not zero.
        // Either one ends the walk even with a value of zero, so whatever follows it is not looked
        // at.
        if (id == 16) {
            if (value != 0) serverDefaultMechName = name;
            break;
        }
        if (id == 112) {
            if (value != 0) serverDefaultNegoMechName = name;
            break;
        }
        // The skip is a 16-bit quantity: a length below 12 wraps round and passes over the rest.
        const auto skip = static_cast<uint16_t>(length - 12);
        // A length of 16 passes over 4 more bytes. A length of 8 gives 65532, which std::min
        // limits to the bytes that remain.
        r.skip(std::min<size_t>(skip, r.remaining()));
    }
    return {};
}

VxgssStatus vellssoSecurity::GssSetUserMechInfo(std::string_view mechName, std::string_view logonData) {
    auto trace = vxgssTrace(logger, traceText("GssSetUserMechInfo"));
    // The name is stored before the length check, so it changes even when the logon data is
    // refused; userLgnData then keeps its former value.
    userLgnMechName = std::string(mechName);
    if (logonData.size() > kMaxLogonDataLength) {
        debugMajor(sessionstatus::kLogonDataTooLong);
        return vxgssFail(sessionstatus::kLogonDataTooLong, 0);
    }
    userLgnData = std::string(logonData);
    vxDebug(logger, "GssSetUserMechInfo: userLgnMechName = %s", userLgnMechName);
    return {};
}

VxgssStatus vellssoSecurity::GssSetMechCharSet(uint8_t code) {
    auto trace = vxgssTrace(logger, traceText("GssSetMechCharSet"));
    // An unknown code is refused and leaves the character set chosen earlier in force.
    switch (code) {
    case 0: desiredCharSet = GSS_C_NT_VLAM_MECHDATA; return {};
    case 190: desiredCharSet = GSS_C_NT_VLAM_MECHDATA_UTF16; return {};
    case 191: desiredCharSet = GSS_C_NT_VLAM_MECHDATA_UTF8; return {};
    default: return vxgssFail(sessionstatus::kBadCharSet, 0);
    }
}

VxgssStatus vellssoSecurity::GssSetGtwNegomechLevel(uint32_t level) {
    auto trace = vxgssTrace(logger, traceText("GssSetGtwNegomechLevel"));
    gtwNegomechLevel = level;
    return {};
}

GssInitResult vellssoSecurity::GssInit(std::string_view VXPid, std::string_view userName, std::string_view password) {
    auto trace = vxgssTrace(logger, traceText("GssInit"));
    // Results of an earlier logon are cleared first, the old context included, so a new attempt on
    // the same object starts afresh. The mechanism set and the user's mechanism data are kept, as
    // they are the input to this call.
    actualServices = actualCtxTime = actualCredTime = 0;
    minStat = ioBuffersLocal = maxTokenSize = 0;
    vellssoStatus.clear();
    credHdl.clear();
    targetName.clear();
    secContext.reset();
    vxDebug(logger, "GssInit: sec.commonMechs = %v", setText(commonMechs));

    if (!commonMechs.contains(trimmedUpper(userLgnMechName))) {
        debugMajor(sessionstatus::kMechNotOffered);
        return {vxgssFail(sessionstatus::kMechNotOffered, 0), 0};
    }
    auto made = newSecContext(logger, userLgnMechName);
    if (!made.context) {
        // Failing to create or configure the context is reported with the same major as a
        // mechanism that was not offered; the minor and cause still tell the cases apart.
        vxDebug(logger, "GssInit: Failed to create security context for mech = %s", userLgnMechName);
        debugMajor(sessionstatus::kMechNotOffered);
        return {vxgssFail(sessionstatus::kMechNotOffered, made.status.Minor, made.status.Err), 0};
    }
    // vxgssConfigure is given no context as an argument, so the member has to be set before the
    // call. If configuring fails, the context stays in place until the next GssInit or a release.
    secContext = std::move(made.context);
    if (auto s = vxgssConfigure(0); s.Major != 0) {
        vxDebug(logger, "GssInit: configure failed for mech = %s", userLgnMechName);
        debugMajor(sessionstatus::kMechNotOffered);
        return {vxgssFail(sessionstatus::kMechNotOffered, s.Minor, s.Err), 0};
    }

    std::string desiredName;
    // A user name and password together take precedence, and getSPN then appends any logon data to
    // them. With only one of the two, the logon data alone is used; with none of these, the
    // credential is requested with an empty name.
    if (!userName.empty() && !password.empty()) {
        desiredName = getSPN(userName, password, userLgnData);
        vxDebug(logger, "GssInit: direct sign-on spn");
    } else if (!userLgnData.empty()) {
        desiredName = userLgnData;
        vxDebug(logger, "GssInit: externally authenticated logon spn");
    } else {
        vxDebug(logger, "GssInit: desiredName not initialized");
    }
    vxDebug(logger, "GssInit: userLgnMechName = %s", userLgnMechName);
    VxgssStatus acquired = vxgssAcquireCred(desiredName);
    // The target name is set whether or not the credential came, so that a failed KRB5 logon
    // still reports which service it tried.
    if (!VXPid.empty() && (equalsNoCase(userLgnMechName, kMechKRB5) || equalsNoCase(userLgnMechName, kMechVXNEGO))) {
        targetName = "VELLAMAR/" + std::string(VXPid);
        vxDebug(logger, "GssInit: sec.targetName = %s", targetName);
    }
    if (acquired.Major != 0) {
        vxDebug(logger, "GssInit: status.Major = %d, status.Minor = %d", acquired.Major, acquired.Minor);
        debugMajor(acquired.Major);
        return {vxgssFail(acquired.Major, acquired.Minor, acquired.Err), 0};
    }
    return {std::move(acquired), 0};
}

GssCallResult vellssoSecurity::GssCall(std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("GssCall"));
    auto r = vxgssInitSecContext(in);
    return {std::move(r.status), std::move(r.out)};
}

GssMechNameResult vellssoSecurity::GssGetActualMechName() const {
    auto trace = vxgssTrace(logger, traceText("GssGetActualMechName"));
    // This is the name as it was passed to GssSetUserMechInfo, in its original spelling, even when
    // the negotiating mechanism has selected another one.
    return {{}, userLgnMechName};
}

bool vellssoSecurity::GssGenCredFromLogon() const {
    auto trace = vxgssTrace(logger, traceText("GssGenCredFromLogon"));
    const std::string key = trimmedUpper(userLgnMechName);
    // Under the negotiating mechanism the mechanism the gateway selected decides: a VX2 selection
    // still needs the user's password in the Connect, a Kerberos one does not.
    if (key == kMechVXNEGO) {
        // Before GssInit the context is null, and dynamic_cast of a null pointer gives null. The
        // answer then comes from the table entry of the negotiating mechanism itself.
        const auto* nego = dynamic_cast<const negotiatingContext*>(secContext.get());
        if (nego != nullptr && nego->negotiatedContext())
            return nego->negotiatedContext()->gsspGetMechInfo().mechProperties.GenerateCredentialFromLogon;
    }
    const mechanismInfo* m = findMechanism(key);
    // A name that is not in the table gives false.
    return m != nullptr && m->mechProperties.GenerateCredentialFromLogon;
}

VxgssStatus vellssoSecurity::GssTerm() {
    auto trace = vxgssTrace(logger, traceText("GssTerm"));
    return vxgssRelease();
}

GssUnwrapResult vellssoSecurity::GssUnwrap(std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("GssUnwrap"));
    auto r = vxgssUnwrap(in);
    return {std::move(r.status), r.confState, r.qopState, std::move(r.message)};
}

GssWrapResult vellssoSecurity::GssWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> in) {
    auto trace = vxgssTrace(logger, traceText("GssWrap"));
    auto r = vxgssWrap(confReqFlag, qopReq, in);
    return {std::move(r.status), r.confState, std::move(r.token)};
}

// Joins the logon parts into one string: user bob, password a@b and logon data x give bob@@a\@b x.
// Without a user name or a password the result is empty.
std::string getSPN(std::string_view userName, std::string_view password, std::string_view logdata) {
    if (userName.empty() || password.empty()) return {};
    std::string escaped(password);
    // Order matters: backslashes are doubled first so that those added below stay single.
    replaceAll(escaped, "\\", "\\\\");
    replaceAll(escaped, "\b", "\\b");
    replaceAll(escaped, "\n", "\\n");
    replaceAll(escaped, "\t", "\\t");
    // An @ in the password is escaped so that it cannot be taken for part of the @@ separator.
    replaceAll(escaped, "@", "\\@");
    replaceAll(escaped, "/", "\\/");
    const bool userQuoted = userName.front() == '"';
    const bool passwordQuoted = password.front() == '"';
    std::string user = userQuoted ? unquoted(userName) : std::string(userName);
    // Quotes can be stripped after the escaping because no replacement touches a quote, so they
    // are still the first and last characters: "p@q" becomes "p\@q" and then p\@q.
    if (passwordQuoted) escaped = unquoted(escaped);
    // If either part was quoted, one pair of quotes goes round the whole: "bob" with the password
    // pw gives "bob@@pw".
    std::string spn = (userQuoted || passwordQuoted) ? "\"" + user + "@@" + escaped + "\"" : user + "@@" + escaped;
    // The logon data follows after a space, outside the closing quote, and is not escaped.
    if (!logdata.empty()) {
        spn += ' ';
        spn += logdata;
    }
    return spn;
}

std::shared_ptr<Vellsso> newVellssoSecurity(VxgssLogger& logger) { return std::make_shared<vellssoSecurity>(logger); }

}  // namespace vellamar::security
