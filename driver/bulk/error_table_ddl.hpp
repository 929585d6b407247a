// DDL on a bulk job's control session that the database may refuse for a while: dropping an error
// table is retried while the database reports the table busy (2631), and a table that does not
// exist (3807) counts as dropped.
//
// The waits between tries end early when the request is cancelled or its deadline passes: a
// load's clean-up never keeps a cancelled request waiting. The DDL itself is run by the caller's
// function, so the rule stands apart from sessions.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

inline constexpr int64_t kTableBusyCode = 2631;
inline constexpr int64_t kNoSuchTableCode = 3807;
inline constexpr int kDdlTries = 5;
inline constexpr std::chrono::seconds kDdlRetryWait{5};

struct DdlRetry {
    // Runs the DDL once.
    std::function<Status()> execute;
    // Waits between tries; by default `waitOrEnd`. Returns the context's error when it ended.
    std::function<Status(const Context&, std::chrono::nanoseconds)> wait;
    // Told before each wait (the DEBUG line of a retry).
    std::function<void(const Error& busy)> onRetry;
    // Each wait is written between two TIMING lines, whoever does the waiting.
    bool timing = false;
};

// At most kDdlTries executions; every one that fails with 2631 is told to `onRetry` and followed
// by a wait of kDdlRetryWait, the last one too, between the TIMING lines of a sleep when `timing`. A wait cut short by the context returns the busy
// error followed by the context's error. Any other outcome is returned at once.
Status retryExecuteCreateOrDrop(const DdlRetry& ddl, const Context& ctx);

// As retryExecuteCreateOrDrop, with 3807 taken as success.
Status executeCreateOrDrop(const DdlRetry& ddl, const Context& ctx);

// Sleeps `d`, or less when the context is cancelled or its deadline comes first; the context's
// error then.
Status waitOrEnd(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace vellamar::driver
