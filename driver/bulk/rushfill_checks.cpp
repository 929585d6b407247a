/*
 * Decides whether a request can be loaded by RushFill and what a refusal means for it.
 * planRushFill makes its checks in a fixed order, each relying on the earlier ones, and calls the
 * prepare function at most once, after the options have passed. A refusal travels inside a
 * successful plan, with one code for each mode, until applyRushFillRefusal picks the code and the
 * outcome.
 */
#include "driver/bulk/rushfill_checks.hpp"

namespace vellamar::driver {

namespace {

constexpr uint16_t kInsertActivity = 2;

RushFillRefusal refusal(int64_t requireCode, int64_t tryCode, std::string message) {
    return {requireCode, tryCode, std::move(message)};
}

}  // namespace

std::string rushFillPrepareText(std::string_view nativeSql) {
    return "{fn vellamar_rpo(S)}{fn vellamar_fake_result_sets_off}" + std::string(nativeSql);
}

// A request without TRY reads as REQUIRE, whether or not it asked for a load.
RushFillMode rushFillMode(const RequestOptions& options) {
    return options.m_bTryRushFill ? RushFillMode::Try : RushFillMode::Require;
}

Result<RushFillPlan> planRushFill(const RequestOptions& options, bool readsFile, uint64_t maxUsingDataSize,
                                  const PrepareInsertFn& prepare, bool traced) {
    RushFillPlan plan;
    // Moves the plan out, so its result must be returned at once. The caller sees success and has
    // to look at `refusal` before using the rest of the plan.
    auto refuse = [&plan](RushFillRefusal r) -> Result<RushFillPlan> {
        plan.refusal = std::move(r);
        return std::move(plan);
    };
    if (!options.m_bWantSIP || !options.m_bSendSIP)
        return refuse(refusal(504, 520, "Cannot RushFill because StatementInfo parcel support is not available"));

    auto prepared = prepare();
    if (!prepared) return fail(prepared.error());
    // The statement's kind comes before its count: a request that begins with anything but an
    // INSERT is refused as not an INSERT.
    if (prepared->activityType != kInsertActivity)
        return refuse(refusal(505, 521, "Cannot RushFill because statement is not an INSERT"));
    if (!prepared->secondStatement) return fail(prepared->secondStatement.error());
    if (*prepared->secondStatement) return refuse(refusal(506, 522, "Cannot RushFill a multi-statement request"));
    if (prepared->parameters.empty())
        return refuse(refusal(507, 523, "Cannot RushFill because no metadata is available"));
    if (!matchesRushFillInsert(options.m_sNativeSQL))
        return refuse(refusal(508, 524, "Cannot RushFill because the INSERT statement does not match the required syntax"));

    // The list is moved, so only plan.parameters may be read from here on. It is not empty, which
    // the front() calls below depend on.
    plan.parameters = std::move(prepared->parameters);
    if (readsFile) {
        plan.handedToFileJob = true;
        return plan;
    }

    // The estimate is held against the limit only after the loop, so a column without a USING type
    // is refused before a row that is too wide.
    plan.rowSizeEstimate = rowSizeEstimateStart(plan.parameters.size());
    const std::optional<RushFillTrace> trace =
        traced ? std::optional(RushFillTrace{rushFillTableName(plan.parameters.front()), rushFillMode(options)}) : std::nullopt;
    for (size_t i = 0; i < plan.parameters.size(); ++i) {
        const columnMetadata& column = plan.parameters[i];
        auto type = usingTypeCast(i + 1, columnBoundType(column.M_uCookedDataType), column.M_uByteCount,
                                  plan.rowSizeEstimate, column, trace ? &*trace : nullptr);
        if (!type) return refuse(std::move(type.error()));
    }
    if (auto tooWide = rowSizeRefusal(plan.rowSizeEstimate, maxUsingDataSize)) return refuse(std::move(*tooWide));

    plan.names = makeRushFillTableNames(plan.parameters.front(), options.m_sErrorTable1Suffix,
                                        options.m_sErrorTable2Suffix, options.m_sErrorTableDatabase);
    return plan;
}

// A statement that is not an INSERT fails with 505 under REQUIRE; under TRY the status is success
// and the warning with 521 is the only sign of the refusal.
Status applyRushFillRefusal(RushFillMode mode, const ErrorOrigin* origin, const RushFillRefusal& refusal,
                            std::vector<std::string>& warnings) {
    if (mode == RushFillMode::Require)
        return fail(makeDriverErrorCode(origin, std::nullopt, refusal.requireCode, refusal.message));
    warnings.push_back(makeDriverWarning(origin, refusal.tryCode, refusal.message));
    return {};
}

}  // namespace vellamar::driver
