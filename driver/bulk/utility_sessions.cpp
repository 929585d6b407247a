/*
 * Decides how many sessions a bulk job may open and builds the request texts and connection
 * parameters those sessions need. The functions keep no state and send nothing. The first three
 * settle whether and how workload management is asked. Its answer then comes back inside a
 * SessionCountRequest, where a usable maximum decides the count and anything else falls through to
 * the AMP rule.
 */
#include "driver/bulk/utility_sessions.hpp"

#include <algorithm>
#include <cctype>

#include "common/format.hpp"

namespace vellamar::driver {

namespace {

// Without a requested count a job takes no more sessions than this, however many AMPs there are.
constexpr uint32_t kDefaultSessionLimit = 8;

// The result is a view into the caller's text, so it must not outlive it. The casts are needed
// because isspace is undefined for negative char values.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Only a single letter counts once blanks are trimmed: " y " is a yes, "Yes" and an empty verdict
// are not.
bool isYes(std::string_view verdict) {
    auto v = trimmed(verdict);
    return v.size() == 1 && (v[0] == 'Y' || v[0] == 'y');
}

}  // namespace

// A governed job needs only the workload support; an ungoverned one also needs fail-fast support,
// because checkWorkloadEndText then adds the fail-fast escape.
bool workloadCheckApplies(uint8_t checkWorkloadSupport, uint8_t failFastSupport, bool governed) {
    return checkWorkloadSupport != 0 && (governed || failFastSupport != 0);
}

std::string checkWorkloadEndText(bool governed) {
    const std::string query = "{fn vellamar_values_off}CHECK WORKLOAD END";
    return governed ? query : "{fn vellamar_failfast}" + query;
}

std::string updateQueryBandText(std::string_view band) {
    std::string literal = "'";
    for (char c : band) {
        // An undoubled quote would end the literal early: a'b becomes 'a''b'.
        if (c == '\'') literal += '\'';
        literal += c;
    }
    literal += '\'';
    return "{fn vellamar_rpo(E)}SET QUERY_BAND=" + literal + " UPDATE FOR SESSION";
}

Result<SessionCount> utilitySessionCount(const SessionCountRequest& request, const UtilityTexts& texts) {
    SessionCount out;
    if (request.workload) {
        const WorkloadAnswer& answer = *request.workload;
        if (!isYes(answer.verdict)) {
            out.traceLine = formatText("%v was told to assume default SESSIONS count by %v.", texts.utility, request.workloadEndText);
        } else if (answer.maximum <= 0) {
            // A negative maximum is no count either: taken as one it would ask for billions of
            // sessions.
            out.traceLine = formatText("%v received no valid SESSIONS count from %v, thus assuming default SESSIONS count.",
                                       texts.utility, request.workloadEndText);
        } else {
            // The branch above has ruled out zero and negatives, so the cast keeps the value.
            const auto maximum = static_cast<uint32_t>(answer.maximum);
            // With a maximum of 12, a request for 20 gets 12 and warning 569, while no request
            // gets 12 without a warning. The AMP count is not consulted.
            out.sessions = request.requested == 0 ? maximum : std::min(request.requested, maximum);
            if (out.sessions < request.requested)
                out.warning = UtilityWarning{569, formatText(texts.text569, request.requested, out.sessions, request.beginStatement)};
            out.traceLine = formatText("Permitted %v sessions count: %v", texts.utility, out.sessions);
            return out;
        }
    }
    // A trace line set above for an unusable answer stays in the result.
    const uint32_t amps = request.ampCount;
    if (request.requested != 0) {
        out.sessions = std::min(request.requested, amps);
        if (out.sessions < request.requested && out.sessions != 0)
            out.warning = UtilityWarning{
                511, formatText("Requested SESSIONS=%v was overridden by the Vellamar Database AMP limit as a session count "
                                "of %v for statement %v",
                                request.requested, out.sessions,
                                request.ampLimitStatement.empty() ? request.beginStatement : request.ampLimitStatement)};
    } else {
        // 4 AMPs give 4 sessions, 100 give 8.
        out.sessions = std::min(amps, kDefaultSessionLimit);
    }
    // Only an AMP count of 0 leads here, since a requested count of 0 took the other branch.
    if (out.sessions == 0)
        return fail(Error::fromText(formatText("Cannot %v because the Vellamar Database reported no AMPs, so no %v session can be opened",
                                               texts.utility, texts.sessionKind)));
    return out;
}

std::vector<std::pair<std::string, std::string>> rushFillSessionOverrides(UtilitySessionRole role,
                                                                          uint32_t controlLogonSequenceNumber) {
    const std::string lsn = std::to_string(controlLogonSequenceNumber);
    switch (role) {
    case UtilitySessionRole::Control: return {{"tmode", "VELL"}, {"connect_function", "1"}};
    case UtilitySessionRole::Sql:
        return {{"tmode", "VELL"}, {"connect_function", "2"}, {"logon_sequence_number", lsn}};
    case UtilitySessionRole::RushFill:
        return {{"partition", "rushfill"}, {"connect_function", "2"}, {"logon_sequence_number", lsn}};
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return {};
}

}  // namespace vellamar::driver
