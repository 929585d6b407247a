// The checks a RushFill job makes when it is created, before any session of its own exists: the
// request can use StatementInfo parcels, it is one INSERT with parameter markers only, every
// target column has a USING type, and a row fits the database's USING data.
//
// The prepare step runs on the application connection; the sequence here only decides, so that
// the job (and a test) hands it the prepared INSERT as a function. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "driver/bulk/rushfill_texts.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/request_options.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::driver {

// What creation reads of the prepared INSERT (its result is already closed).
struct PreparedInsert {
    uint16_t activityType = 0;
    // Stepping to the next result set: true when a second statement exists; an error other than
    // the end of results is the stepping's own error.
    Result<bool> secondStatement = false;
    // One entry per parameter marker, describing the target column.
    std::vector<columnMetadata> parameters;
};

using PrepareInsertFn = std::function<Result<PreparedInsert>()>;

// The request text that prepares the INSERT without running it.
std::string rushFillPrepareText(std::string_view nativeSql);

// TRY wins when a request sets both escape functions.
RushFillMode rushFillMode(const RequestOptions& options);

struct RushFillPlan {
    // The first check that failed; the later checks were not made.
    std::optional<RushFillRefusal> refusal;
    // The rows come from a file: the CSV job checks the columns itself, so neither the column
    // check nor the names were made here.
    bool handedToFileJob = false;
    std::vector<columnMetadata> parameters;
    uint64_t rowSizeEstimate = 0;
    RushFillTableNames names;
};

// The creation checks in their order. An error of the prepare step, or of stepping to a second
// statement, comes back unchanged in either mode; a failed check is the plan's refusal. With
// `traced`, the column checks write the type choice's TRACE lines.
Result<RushFillPlan> planRushFill(const RequestOptions& options, bool readsFile, uint64_t maxUsingDataSize,
                                  const PrepareInsertFn& prepare, bool traced = false);

// Turns a refusal into the request's outcome: under REQUIRE the driver error, under TRY no error
// and the warning appended to `warnings`. Both are made on `origin`, whose session number they
// carry.
Status applyRushFillRefusal(RushFillMode mode, const ErrorOrigin* origin, const RushFillRefusal& refusal,
                            std::vector<std::string>& warnings);

}  // namespace vellamar::driver
