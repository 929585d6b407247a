// VXNEGO set-up (who logs on, which mechanisms can be offered) and the negotiation log.
#include <unistd.h>

#include <array>
#include <climits>
#include <ctime>

#include "common/log.hpp"
#include "security/core/vellsso.hpp"
#include "security/mechanisms/vxnego.hpp"

namespace vellamar::security {

namespace {

constexpr std::array<std::string_view, 3> kNameKeys = {"user=", "profile=", "authcid="};

// Cuts ASCII white space from both ends and copies nothing: the result is a view into the caller's
// text, so that text must outlive it. Input that is all white space comes back empty.
std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Gives an empty string when the host name can't be read, so the log heading is still written,
// with nothing after "Run on:".
std::string localHostName(VxgssLogger& logger) {
    char buf[HOST_NAME_MAX + 1] = {};
    // The size passed is one less than the buffer, which starts zeroed, so the last byte stays
    // zero and the text is terminated even if a long name is cut off.
    if (gethostname(buf, sizeof buf - 1) != 0) {
        vxDebug(logger, "VXNEGO log: the local host name cannot be read");
        return {};
    }
    return buf;
}

// Builds a text such as "Mon Jan 5 09:07:03 UTC 2026". Day and month names come from the fixed
// tables rather than strftime, so the locale can't change them; only the zone name is taken from
// the system.
std::string localTimeText() {
    static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char zone[64] = {};
    std::strftime(zone, sizeof zone, "%Z", &tm);
    // tm_wday and tm_mon count from 0, which fits the tables; the remainders keep the index inside
    // them whatever the value. tm_year counts from 1900, so 126 prints as 2026.
    return formatText("%s %s %d %02d:%02d:%02d %s %d", kDays[static_cast<size_t>(tm.tm_wday) % 7],
                    kMonths[static_cast<size_t>(tm.tm_mon) % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    zone, tm.tm_year + 1900);
}

}  // namespace

// Appends to logRecordBuffer and never clears it, so whatever heading the caller put there stays
// in front. A state or reason outside the known range prints as "Invalid", because the name
// functions fall back to their first entry.
void vxnegoLogRecord::writeNegLog(const negMech& element, bool policyApplied, int negState, int negStateFromPeer,
                                  std::chrono::steady_clock::time_point startTime) {
    std::string& b = logRecordBuffer;
    b += formatText("    Mechanism:            %v\n", element.getNegMechOidName());
    b += formatText("    MechState:            %v\n", vxnego::stateName(element.m_nMechState));
    if (element.m_bIsMechReasonSet) b += formatText("    MechReason:           %v\n", vxnego::reasonName(element.m_nMechReason));
    // The status lines belong to a GSSAPI error only; for reasons such as policy or rank they are
    // left out even if a status is stored. Each line also needs its own flag, so a status that was
    // never set isn't shown as 0.
    if (element.m_bIsMechReasonSet && element.m_nMechReason == vxnego::kReasonGssapiError) {
        if (element.m_bIsMajorStatusSet) b += formatText("    MajorStatus:          %x\n", element.m_uMajorStatus);
        if (element.m_bIsMinorStatusSet) b += formatText("    MinorStatus:          %x\n", element.m_uMinorStatus);
        if (element.m_bIsMinorTextSet) b += formatText("    MinorStatusText:      %v\n", element.m_sMinorText);
    }
    b += formatText("    IsContextEstablished: %v\n", element.m_bIsContextEstablished);
    b += formatText("    IsPolicyApplied:      %v\n", policyApplied);
    b += formatText("    NegState:             %v\n", vxnego::negStateName(negState));
    b += formatText("    NegStateFromPeer:     %v\n", vxnego::negStateName(negStateFromPeer));
    b += formatText("    Elapsed Time:         %v\n", formatElapsed(startTime));
}

// Starts the record with its number, the call name and the call number, then lets writeNegLog
// append the mechanism's details. The heading has to be assigned first, since writeNegLog only
// adds to the buffer.
vxnegoLogRecord newVxnegoLogRecord(const negMech& element, std::string_view callName, int callNumber, int recordNumber,
                                   std::string_view text, bool policyApplied, int negState, int negStateFromPeer,
                                   std::chrono::steady_clock::time_point startTime) {
    vxnegoLogRecord r;
    r.logRecordBuffer = formatText("\nRecord:%v %v %v\n", recordNumber, callName, callNumber);
    r.logRecordBuffer += formatText("    Text:                 %v\n", text);
    r.writeNegLog(element, policyApplied, negState, negStateFromPeer, startTime);
    return r;
}

// Takes the known items out of the logon data and treats what remains as the user's name. With
// "user=u1 profile='p 1' u2@@x" it stores u1 as the user id and 'p 1', quotes included, as the
// profile id; "u2@@x" remains and gives the authentication id u2. It should run before
// initMechData, which reads m_sAuthID to decide on single sign-on.
void vxnegoSecContext::vxnegoIntProcessNames(std::string_view d) {
    // Searches run on d, whose offsets stay fixed, while found items are erased from this copy.
    std::string rest(d);
    for (std::string_view key : kNameKeys) {
        const size_t at = d.find(key);
        if (at == std::string_view::npos) continue;
        const size_t after = at + key.size();
        size_t end = std::string_view::npos;
        // A quoted value runs to the matching quote and may hold spaces. If the quote is never
        // closed, end stays npos and the value stops at the next space, like an unquoted one.
        if (after < d.size() && (d[after] == '\'' || d[after] == '"')) {
            const size_t close = d.find(d[after], after + 1);
            if (close != std::string_view::npos) end = close + 1;
        }
        if (end == std::string_view::npos) {
            const size_t space = d.find(' ', after);
            end = space == std::string_view::npos ? d.size() : space;
        }
        const std::string_view property = d.substr(at, end - at);
        const std::pair<std::string_view, std::string*> fields[] = {
            {"user=", &m_sUserID}, {"profile=", &m_sProfileID}, {"authcid=", &m_sAuthID}};
        for (const auto& [k, field] : fields) {
            const size_t in = property.find(k);
            if (in != std::string_view::npos) *field = std::string(property.substr(in + k.size()));
        }
        // The item is looked up again because earlier cuts have shifted rest against d. It can
        // also be gone already, when it lay inside the quoted value of an item cut before.
        if (const size_t pos = rest.find(property); pos != std::string::npos) rest.erase(pos, property.size());
    }
    std::string_view left = trimmed(rest);
    // With nothing left over, an id stored from "authcid=" stays in force.
    if (left.empty()) return;
    // What is left should be the user's name, possibly with "@@" and the password of the direct
    // sign-on form, possibly followed by further logon-data items. The authentication id travels
    // in clear, so it is cut before the password and before any further item.
    std::string_view name = left.substr(0, left.find("@@"));
    name = name.substr(0, name.find_first_of(" \t\n\r\v\f"));
    // A first word with an equals sign is another logon-data item, not a name, so m_sAuthID is
    // left as it was. Otherwise the bare name replaces a value taken from "authcid=".
    if (name.find('=') != std::string_view::npos) return;
    m_sAuthID = std::string(name);
}

// Writes the log heading, then sets up the mechanisms. The heading goes first so that it precedes
// what the set-up logs.
VxgssStatus vxnegoSecContext::vxnegoIntInitializeData() {
    std::string& b = m_logBuffer;
    b += "\nVXNEGO Negotiation Log\n\n\n";
    b += "Package:  VELLGSSJAVA\n";
    b += "version:  " + formatText("%v.%02d.%02d.%02d", LibVellGSSMajorVersion, LibVellGSSMinorVersion,
                                 LibVellGSSMaintVersion, LibVellGSSEfixVersion) + "\n";
    b += "Run on:   " + localHostName(m_logger) + "\n";
    b += "Run at:   " + localTimeText() + "\n\n";
    VxgssStatus s = initMechData();
    // This must follow initMechData, which can set m_bIsSSO and fills the table that
    // rejectNonSSOmechs walks.
    if (s.Major == major::kComplete && m_bIsSSO) rejectNonSSOmechs();
    return s;
}

// Takes each configured mechanism through three steps: create a context, configure it, acquire
// credentials. One that fails a step is marked rejected and stays out of m_initMechHT, and the
// loop goes on with the next, except for the Kerberos case below. An empty list is refused at
// once.
VxgssStatus vxnegoSecContext::initMechData() {
    if (m_asMechanisms.empty())
        return vxnegoIntFormatStatus(std::nullopt, major::kDefectiveToken, vxnego::kMinorBadToken);
    VxgssStatus last;
    for (const std::string& name : m_asMechanisms) {
        const mechanismInfo* info = findMechanism(name);
        negMech element;
        if (info) element.m_mechType = info->mechOid;
        element.m_bIsMechTypeSet = true;
        element.setNegMechState(vxnego::kStateAvailable);
        element.setNegMechReason(vxnego::kReasonAvailable);
        const bool isKrb5 = name == kMechKRB5;
        // No authentication id while Kerberos is configured means the logon relies on the
        // credentials of the signed-on user. The flag is set before the context is created because
        // the failure branch below tests it.
        if (m_sAuthID.empty() && isKrb5) m_bIsSSO = true;

        auto reject = [&](const VxgssStatus& s, std::string text) {
            element.setNegMechState(vxnego::kStateRejected);
            element.setNegMechReason(vxnego::kReasonGssapiError);
            element.m_uMajorStatus = s.Major;
            element.m_bIsMajorStatusSet = true;
            element.m_uMinorStatus = s.Minor;
            element.m_bIsMinorStatusSet = true;
            // An empty text leaves the flag unset, so writeNegLog prints no MinorStatusText line.
            if (!text.empty()) {
                element.m_sMinorText = std::move(text);
                element.m_bIsMinorTextSet = true;
            }
        };

        NewSecContextResult made = newSecContext(m_logger, name);
        if (!made.context) {
            last = made.status;
            vxDebug(m_logger, "GetContext failed for mechanism: %v %s", name, formatMajorStatusErrOnly(last.Major));
            // Only the first line of the error text is kept, so that it fits one log line; a text
            // with no line break is taken whole.
            std::string why = last.Err ? last.Err->text().substr(0, last.Err->text().find('\n')) : std::string();
            reject(last, std::move(why));
            makeRecord(element, "initMechData(): Mechanism is rejected at client");
            // Under single sign-on the other mechanisms would be rejected afterwards anyway, so
            // without a Kerberos context there is nothing to negotiate and set-up ends here.
            if (m_bIsSSO && isKrb5)
                return vxnegoIntFormatStatus(last.Err, major::kDefectiveCredential, vxnego::kMinorBadCredUsage);
            continue;
        }
        element.m_mechCtx = std::shared_ptr<gssp>(std::move(made.context));
        last = element.m_mechCtx->gsspConfigure();
        if (last.Major != major::kComplete) {
            const std::string text = formatVxgssStatusErrOnly(last);
            vxDebug(m_logger, "gsspConfigure failed for mechanism: %v %s", name, text);
            reject(last, text);
            continue;
        }
        AcquireCredResult cred = element.m_mechCtx->gsspAcquireCred(name, 1, m_vxnegoCred.principalName);
        last = cred.status;
        if (last.Major != major::kComplete) {
            const std::string text = formatVxgssStatusErrOnly(last);
            vxDebug(m_logger, "gsspAcquireCred failed for mechanism: %v %s", name, text);
            reject(last, text);
            continue;
        }
        makeRecord(element, "initMechData(): Mechanism is available for negotiation");
        // The identifier is copied because put takes a span: one pointing into element.m_mechType
        // would refer to a vector that the move in the same call empties.
        std::vector<uint64_t> type = element.m_mechType;
        m_initMechHT.put(type, std::move(element));
    }
    return last;
}

// Leaves Kerberos as the sole candidate. The others stay in the table as rejected, which keeps
// their reason available, and encodeNegMech skips them, so they aren't offered to the peer.
void vxnegoSecContext::rejectNonSSOmechs() {
    for (auto& [key, element] : m_initMechHT.entries()) {
        if (element.getNegMechOidName() == kMechKRB5) continue;
        element.setNegMechState(vxnego::kStateRejected);
        element.setNegMechReason(vxnego::kReasonSsoRequired);
        // Drops this element's hold on the context. From here getNegMechOidName finds the name
        // through the identifier instead, so the record below can still name the mechanism.
        element.m_mechCtx.reset();
        makeRecord(element, "rejectNonSSOmechs() NonSSO Mechanism is rejected based on credential");
    }
}

}  // namespace vellamar::security
