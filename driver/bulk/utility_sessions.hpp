// How many utility sessions a bulk job opens, and the parameters that set each session of a
// RushFill job apart from the application's connection.
//
// The workload requests themselves run on the control session; what is decided from their answer
// is here, free of sessions, so that every rule can be checked on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vellamar::driver {

// The first row of CHECK WORKLOAD END, taken only when the answer has at least two columns and
// the second is named: its verdict as text and the session maximum.
struct WorkloadAnswer {
    std::string verdict;
    int32_t maximum = 0;
};

struct SessionCountRequest {
    uint32_t requested = 0;  // 0: the request asked for no count
    uint16_t ampCount = 0;
    std::optional<WorkloadAnswer> workload;
    // The CHECK WORKLOAD END request text, named in the TRACE lines.
    std::string workloadEndText;
    // The job's BEGIN statement, named in the warnings.
    std::string beginStatement;
    // The statement named when the AMP limit overrides the request; empty: the BEGIN statement.
    std::string ampLimitStatement;
};

// What sets one utility apart in its session count: its name in the TRACE lines and errors, the
// wording of warning 569 (placeholders: the requested count, the granted count, the statement),
// and what its sessions are called when none can be opened.
struct UtilityTexts {
    std::string_view utility;
    std::string_view text569;
    std::string_view sessionKind;
};

inline constexpr UtilityTexts kRushFillTexts{
    "RushFill", "Requested SESSIONS=%v was overridden by the Vellamar Database as a session count of %v for statement %v",
    "RushFill"};
inline constexpr UtilityTexts kRushOutputTexts{
    "RushOutput",
    "Requested SESSIONS=%v was overridden by a Workload Management rule as a session count of %v for statement %v",
    "export"};

struct UtilityWarning {
    int64_t code = 0;
    std::string message;
};

struct SessionCount {
    uint32_t sessions = 0;
    std::optional<UtilityWarning> warning;  // 569 or 511
    std::string traceLine;  // empty when the count was taken silently
};

// Whether the control session asks the database's workload management first.
bool workloadCheckApplies(uint8_t checkWorkloadSupport, uint8_t failFastSupport, bool governed);

// The CHECK WORKLOAD END query, which reads the answer.
std::string checkWorkloadEndText(bool governed);

// "SET QUERY_BAND='...' UPDATE FOR SESSION" carrying the application session's band, quotes doubled.
std::string updateQueryBandText(std::string_view band);

// A workload maximum overrides the AMP rule; without one the count is the requested count within
// the AMP count, or the AMP count up to 8. A count of 0 sessions cannot carry the job: the error's
// text is the message of the driver error the job makes on its control session.
Result<SessionCount> utilitySessionCount(const SessionCountRequest& request, const UtilityTexts& texts);

// The parameters that override the application connection's for one session of a RushFill job;
// the SQL and RushFill sessions join the control session by its logon sequence number.
enum class UtilitySessionRole { Control, Sql, RushFill };
std::vector<std::pair<std::string, std::string>> rushFillSessionOverrides(UtilitySessionRole role,
                                                                          uint32_t controlLogonSequenceNumber);

}  // namespace vellamar::driver
