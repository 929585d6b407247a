// The creation checks of a load in their order, with both modes, and the session count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/bulk/rushfill_checks.hpp"
#include "driver/bulk/utility_sessions.hpp"

namespace vellamar::driver {
namespace {

// Every column gets the same database "db" and table "t", which the expected quoted names rely on,
// and precision 10 whatever its type. The parameters are a type code, the type name used in
// refusal messages, a length in bytes and the column name.
columnMetadata column(uint16_t type, std::string typeName, uint64_t byteCount, std::string name) {
    columnMetadata c;
    c.M_uCookedDataType = type;
    c.M_sTypeName = std::move(typeName);
    c.M_uByteCount = byteCount;
    c.M_uPrecision = 10;
    c.M_sName = std::move(name);
    c.M_sDatabaseName = "db";
    c.M_sObjectName = "t";
    return c;
}

// Builds a request that passes every check made on the options: both SIP flags are on, Require
// mode is set and both error table suffixes are filled. A test then spoils one field, so a refusal
// can be traced to that field alone. The default SQL has two bare markers, the form that the
// syntax check accepts.
RequestOptions insertRequest(std::string sql = "INSERT INTO db.t VALUES (?, ?)") {
    RequestOptions o;
    o.m_sNativeSQL = std::move(sql);
    o.m_bWantSIP = o.m_bSendSIP = true;
    o.m_bRequireRushFill = true;
    o.m_sErrorTable1Suffix = "_ERR_1";
    o.m_sErrorTable2Suffix = "_ERR_2";
    return o;
}

// Activity type 2 passes as an INSERT here, while the cases below set 1 to get the "not an INSERT"
// refusal. The second-statement field keeps its default, which passes as a single statement.
PreparedInsert insertOf(std::vector<columnMetadata> params) {
    PreparedInsert p;
    p.activityType = 2;
    p.parameters = std::move(params);
    return p;
}

// Counts the prepares, so a test sees that a check before the prepare stops it.
struct Preparer {
    // Holding a Result rather than a plain PreparedInsert lets the same helper play a prepare that
    // fails. The answer is copied out on each call, so one Preparer can serve several plans in a
    // row.
    Result<PreparedInsert> answer;
    int calls = 0;
    // The returned function captures this, so the Preparer must stay alive and in place for as
    // long as the function may be called. The tests keep it as a local variable beside the
    // planRushFill call.
    PrepareInsertFn fn() {
        return [this]() {
            ++calls;
            return answer;
        };
    }
};

TEST(RushFillChecks, PassingInsertGetsNamesAndEstimate) {
    Preparer p{insertOf({column(496, "INTEGER", 4, "id"), column(452, "CHAR", 30, "name")})};
    // The false says the rows are bound values, not rows of a file, so the column checks run. At
    // 64230 the row size limit still holds; the limit test below shows that 64231 lifts it.
    auto plan = planRushFill(insertRequest(), false, 64230, p.fn());
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_FALSE(plan->refusal);
    EXPECT_FALSE(plan->handedToFileJob);
    // The parts are 5 bytes for the bits and the row number, 4 for the INTEGER, and 32 for the
    // CHAR(30), which travels as variable text with a two-byte length in front of its 30 bytes.
    EXPECT_EQ(plan->rowSizeEstimate, 5u + 4 + 32);
    EXPECT_EQ(plan->names.table, R"("db"."t")");
    EXPECT_EQ(plan->names.beginLoading, R"(BEGIN LOADING "db"."t" ERRORFILES "db"."t_ERR_1", "db"."t_ERR_2" WITH INTERVAL)");
    // The two driver functions go in front of the SQL, and the SQL itself must follow unchanged.
    EXPECT_EQ(rushFillPrepareText("INSERT INTO t VALUES (?)"),
              "{fn vellamar_rpo(S)}{fn vellamar_fake_result_sets_off}INSERT INTO t VALUES (?)");
}

// Each case spoils one thing, or two where the order between checks matters, and expects the
// refusal of the first check that fails. When adding a check, add a case that passes all the
// earlier ones, or an earlier refusal will hide it.
TEST(RushFillChecks, EachCheckRefusesInItsOrder) {
    const std::vector<columnMetadata> twoColumns = {column(496, "INTEGER", 4, "id"), column(448, "VARCHAR", 10, "v")};
    // Changes a fresh copy of the passing insert, so the cases can't affect each other through
    // twoColumns.
    auto prepared = [&](auto change) {
        PreparedInsert p = insertOf(twoColumns);
        change(p);
        return p;
    };
    struct Case {
        std::string what;
        RequestOptions options;
        PreparedInsert prepared;
        // A refusal carries both codes at once. Planning does not choose between them;
        // applyRushFillRefusal does so later from the mode.
        int64_t requireCode, tryCode;
        std::string message;
        // False only for the StatementInfo case, which can be decided from the options. The other
        // cases need the answer of the prepare, or come after checks that do.
        bool prepares;
    } cases[] = {
        {"no StatementInfo", [] { auto o = insertRequest(); o.m_bSendSIP = false; return o; }(), insertOf(twoColumns),
         504, 520, "Cannot RushFill because StatementInfo parcel support is not available", false},
        {"a SELECT", insertRequest(), prepared([](PreparedInsert& p) { p.activityType = 1; }), 505, 521,
         "Cannot RushFill because statement is not an INSERT", true},
        // The kind is checked before the count: a multi-statement request that begins with a
        // SELECT is not an INSERT.
        {"a SELECT then more", insertRequest(),
         prepared([](PreparedInsert& p) { p.activityType = 1; p.secondStatement = true; }), 505, 521,
         "Cannot RushFill because statement is not an INSERT", true},
        {"two statements", insertRequest(), prepared([](PreparedInsert& p) { p.secondStatement = true; }), 506, 522,
         "Cannot RushFill a multi-statement request", true},
        {"no parameters", insertRequest(), prepared([](PreparedInsert& p) { p.parameters.clear(); }), 507, 523,
         "Cannot RushFill because no metadata is available", true},
        {"a literal", insertRequest("INSERT INTO db.t VALUES (?, 'x')"), insertOf(twoColumns), 508, 524,
         "Cannot RushFill because the INSERT statement does not match the required syntax", true},
        {"a CLOB column", insertRequest(),
         prepared([](PreparedInsert& p) { p.parameters[1] = column(416, "CLOB", 1000, "doc"); }), 510, 526,
         "Cannot RushFill because a data type of CLOB in column 2 of the destination database table is not supported", true},
        {"too wide", insertRequest(),
         prepared([](PreparedInsert& p) {
             // Both types are supported and the total is a single byte over the limit, so nothing
             // but the size check can refuse this row.
             p.parameters = {column(448, "VARCHAR", 32000, "a"), column(448, "VARCHAR", 31992, "b")};
         }),
         509, 525, "Cannot RushFill because the potential row data size of 64001 bytes exceeds 64000 bytes", true},
    };
    for (Case& c : cases) {
        // A new Preparer for each case starts the call count at zero, which the comparison of
        // calls below depends on.
        Preparer p{c.prepared};
        auto plan = planRushFill(c.options, false, 64230, p.fn());
        // A refusal is not an error: the Result succeeds and the plan inside it holds the refusal.
        // Only a failure of the prepare or of stepping through the statements makes the Result
        // itself fail, so both levels are asserted before the refusal is read.
        ASSERT_TRUE(plan) << c.what << ": " << plan.error().text();
        ASSERT_TRUE(plan->refusal) << c.what;
        EXPECT_EQ(plan->refusal->requireCode, c.requireCode) << c.what;
        EXPECT_EQ(plan->refusal->tryCode, c.tryCode) << c.what;
        EXPECT_EQ(plan->refusal->message, c.message) << c.what;
        // One prepare at most is allowed, since a second would mean an extra round of work for a
        // load that is refused anyway.
        EXPECT_EQ(p.calls, c.prepares ? 1 : 0) << c.what;
        // A refused plan carries no BEGIN LOADING text, so a caller that overlooked the refusal
        // would have no statement to start the load with.
        EXPECT_TRUE(plan->names.beginLoading.empty()) << c.what;
    }
}

TEST(RushFillChecks, RowSizeLimitLiftedByTheDatabase) {
    // 64001 bytes: 5 for the bits and row number, then 32002 and 31994.
    Preparer p{insertOf({column(448, "VARCHAR", 32000, "a"), column(448, "VARCHAR", 31992, "b")})};
    auto at = planRushFill(insertRequest(), false, 64230, p.fn());
    ASSERT_TRUE(at);
    // The estimate is filled in even though the plan is refused, so the figure in the message can
    // be compared with it.
    EXPECT_EQ(at->rowSizeEstimate, 64001u);
    EXPECT_TRUE(at->refusal);
    // Same request and same columns as above; only the number rises from 64230 to 64231, so that
    // alone lifts the limit.
    auto lifted = planRushFill(insertRequest(), false, 64231, p.fn());
    ASSERT_TRUE(lifted);
    EXPECT_FALSE(lifted->refusal);

    // One byte less in the second column gives 5 + 32002 + 31993 = 64000. The limit is inclusive,
    // so this row passes where 64001 did not.
    Preparer exact{insertOf({column(448, "VARCHAR", 32000, "a"), column(448, "VARCHAR", 31991, "b")})};
    auto edge = planRushFill(insertRequest(), false, 64230, exact.fn());
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->rowSizeEstimate, 64000u);
    EXPECT_FALSE(edge->refusal);
}

TEST(RushFillChecks, ErrorsOfThePrepareComeBackUnchanged) {
    // The text must come back exactly as the database gave it, with no RushFill prefix and no
    // change into a refusal. Otherwise Try mode could turn a real SQL error, such as a missing
    // table, into a warning.
    Preparer failing{fail(Error::fromText("[Vellamar Database] [Error 3807] Object 'db.t' does not exist."))};
    auto plan = planRushFill(insertRequest(), false, 64230, failing.fn());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().text(), "[Vellamar Database] [Error 3807] Object 'db.t' does not exist.");

    PreparedInsert steppingFails = insertOf({column(496, "INTEGER", 4, "id")});
    // The second-statement field is a Result of its own: the prepare succeeded but looking for a
    // further statement failed. That failure has to end the planning, and must not be read as
    // "there is a second statement" (506) or "there is none".
    steppingFails.secondStatement = fail(Error::fromText("stepping failed"));
    Preparer stepping{steppingFails};
    auto second = planRushFill(insertRequest(), false, 64230, stepping.fn());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "stepping failed");
}

TEST(RushFillChecks, FileRowsSkipTheColumnChecks) {
    // A CLOB column and a row too wide: the CSV job checks its own columns.
    Preparer p{insertOf({column(416, "CLOB", 1000, "doc"), column(448, "VARCHAR", 64000, "v")})};
    // True marks the rows as coming from a file. The same columns with false would be refused with
    // 510 for the CLOB.
    auto plan = planRushFill(insertRequest(), true, 64230, p.fn());
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->refusal);
    EXPECT_TRUE(plan->handedToFileJob);
    // The parameters still travel in the plan, so the job that takes over has the column metadata
    // without another prepare.
    EXPECT_EQ(plan->parameters.size(), 2u);
}

TEST(RushFillChecks, ModeDecidesErrorOrWarning) {
    // insertRequest already sets Require, so adding Try turns both on, and Try wins.
    RequestOptions both = insertRequest();
    both.m_bTryRushFill = true;
    EXPECT_EQ(rushFillMode(both), RushFillMode::Try);
    EXPECT_EQ(rushFillMode(insertRequest()), RushFillMode::Require);

    const RushFillRefusal r{505, 521, "Cannot RushFill because statement is not an INSERT"};
    std::vector<std::string> warnings;
    // In Require mode the refusal becomes an error with the first code, 505, and the list of
    // warnings stays untouched.
    auto st = applyRushFillRefusal(RushFillMode::Require, nullptr, r, warnings);
    ASSERT_FALSE(st);
    // Searching for a part, not comparing the whole text, leaves room for whatever the driver puts
    // around the tag, code and message.
    EXPECT_NE(st.error().text().find("[Vellamar SQL Driver] [Error 505] Cannot RushFill because statement is not an INSERT"),
              std::string::npos)
        << st.error().text();
    EXPECT_TRUE(warnings.empty());

    // In Try mode the call succeeds, so the caller can go on without RushFill, and exactly one
    // warning with the second code, 521, is added.
    EXPECT_TRUE(applyRushFillRefusal(RushFillMode::Try, nullptr, r, warnings));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("[Vellamar SQL Driver] [Warning 521] Cannot RushFill because statement is not an INSERT"),
              std::string::npos)
        << warnings[0];
}

// Without a workload answer the count is the smaller of the AMP count and 8 when none is asked: 4
// AMPs give 4, 20 give 8. A request is capped by the AMPs, so 10 asked on 4 AMPs gives 4 with
// warning 511.
TEST(RushFillSessions, Count) {
    struct Case {
        std::string what;
        // Zero means that the user asked for no particular count. No warning is expected then, as
        // no request was overridden.
        uint32_t requested;
        uint16_t amps;
        // A "Y" answer with a positive maximum replaces the AMP limit instead of adding to it:
        // with 4 AMPs and a maximum of 12, 6 asked stays 6 and none asked gives 12. Case and
        // surrounding blanks in the flag don't matter. A maximum of zero or below, or an "N",
        // falls back to the AMP rules.
        std::optional<WorkloadAnswer> workload;
        uint32_t sessions;
        int64_t warning;  // 0: none
    } cases[] = {
        {"4 AMPs", 0, 4, std::nullopt, 4, 0},
        {"20 AMPs", 0, 20, std::nullopt, 8, 0},
        {"10 asked, 4 AMPs", 10, 4, std::nullopt, 4, 511},
        {"3 asked, 4 AMPs", 3, 4, std::nullopt, 3, 0},
        {"workload 12, none asked", 0, 4, WorkloadAnswer{"Y", 12}, 12, 0},
        {"workload 12, 20 asked", 20, 4, WorkloadAnswer{" y ", 12}, 12, 569},
        {"workload 12, 6 asked", 6, 4, WorkloadAnswer{"Y", 12}, 6, 0},
        {"workload Y with 0", 10, 4, WorkloadAnswer{"Y", 0}, 4, 511},
        {"workload N", 0, 20, WorkloadAnswer{"N", 12}, 8, 0},
        {"workload negative", 0, 2, WorkloadAnswer{"Y", -5}, 2, 0},
    };
    for (const Case& c : cases) {
        SessionCountRequest r{c.requested, c.amps, c.workload, "{fn vellamar_values_off}CHECK WORKLOAD END",
                              "BEGIN LOADING \"db\".\"t\"", ""};
        auto n = utilitySessionCount(r, kRushFillTexts);
        ASSERT_TRUE(n) << c.what << ": " << n.error().text();
        EXPECT_EQ(n->sessions, c.sessions) << c.what;
        // A missing warning is read as 0 so that it compares with the table's "none".
        EXPECT_EQ(n->warning ? n->warning->code : 0, c.warning) << c.what;
    }
}

// The same rules count a load's and an export's sessions; only the utility's name, its own
// wording of 569, and the SELECT an export names in 511 differ.
TEST(UtilitySessions, TextsNameTheUtility) {
    const std::string workloadEnd = "{fn vellamar_values_off}CHECK WORKLOAD END";
    // Each export asks for 10 sessions, more than its AMPs or any maximum used here, so every case
    // that yields a count also yields a warning.
    auto exportOf = [&](std::optional<WorkloadAnswer> workload, uint16_t amps = 4) {
        return SessionCountRequest{10, amps, std::move(workload), workloadEnd, "BEGIN RUSHOUTPUT", "SELECT i FROM t"};
    };
    // Shared by three cases, since no workload answer, a negative maximum and an "N" all end at
    // the same AMP limit; only their trace lines differ.
    const std::string exportAmpLimit =
        "Requested SESSIONS=10 was overridden by the Vellamar Database AMP limit as a session count of 4 for statement "
        "SELECT i FROM t";
    struct Case {
        std::string what;
        // A reference, so the texts must outlive the table. The cases name only the two constants
        // for that reason.
        const UtilityTexts& texts;
        SessionCountRequest request;
        int64_t warning;  // 0: none
        std::string message;
        // Empty when there was no workload answer. Otherwise it records how the answer was taken:
        // the permitted count, no valid count, or told to use the default.
        std::string traceLine;
        std::string error;  // empty: a count
    } cases[] = {
        {"load over the AMP limit", kRushFillTexts, {10, 4, std::nullopt, "", "BEGIN LOADING \"db\".\"t\"", ""}, 511,
         "Requested SESSIONS=10 was overridden by the Vellamar Database AMP limit as a session count of 4 for "
         "statement BEGIN LOADING \"db\".\"t\"",
         "", ""},
        {"load over the workload maximum", kRushFillTexts, {20, 4, WorkloadAnswer{"Y", 12}, "X", "B", ""}, 569,
         "Requested SESSIONS=20 was overridden by the Vellamar Database as a session count of 12 for statement B",
         "Permitted RushFill sessions count: 12", ""},
        {"load with a workload maximum of 0", kRushFillTexts, {0, 4, WorkloadAnswer{"Y", 0}, workloadEnd, "B", ""}, 0, "",
         "RushFill received no valid SESSIONS count from {fn vellamar_values_off}CHECK WORKLOAD END, thus assuming "
         "default SESSIONS count.",
         ""},
        {"load the workload leaves", kRushFillTexts, {0, 4, WorkloadAnswer{"N", 3}, "E", "B", ""}, 0, "",
         "RushFill was told to assume default SESSIONS count by E.", ""},
        {"export over the AMP limit", kRushOutputTexts, exportOf(std::nullopt), 511, exportAmpLimit, "", ""},
        {"export over the workload maximum", kRushOutputTexts, exportOf(WorkloadAnswer{"Y", 3}), 569,
         "Requested SESSIONS=10 was overridden by a Workload Management rule as a session count of 3 for statement "
         "BEGIN RUSHOUTPUT",
         "Permitted RushOutput sessions count: 3", ""},
        {"export with a negative workload maximum", kRushOutputTexts, exportOf(WorkloadAnswer{"Y", -1}), 511, exportAmpLimit,
         "RushOutput received no valid SESSIONS count from {fn vellamar_values_off}CHECK WORKLOAD END, thus assuming "
         "default SESSIONS count.",
         ""},
        {"export the workload leaves", kRushOutputTexts, exportOf(WorkloadAnswer{"N", 3}), 511, exportAmpLimit,
         "RushOutput was told to assume default SESSIONS count by {fn vellamar_values_off}CHECK WORKLOAD END.", ""},
        {"export without AMPs", kRushOutputTexts, exportOf(std::nullopt, 0), 0, "", "",
         "Cannot RushOutput because the Vellamar Database reported no AMPs, so no export session can be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto n = utilitySessionCount(c.request, c.texts);
        if (!c.error.empty()) {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().text(), c.error);
            // A failed Result holds no count, so the case must end here before the checks below
            // read one.
            continue;
        }
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(n->warning ? n->warning->code : 0, c.warning);
        EXPECT_EQ(n->warning ? n->warning->message : "", c.message);
        EXPECT_EQ(n->traceLine, c.traceLine);
    }
}

TEST(RushFillSessions, NoAmpsIsAnError) {
    // Both requests must fail. Capping 5 at zero AMPs would otherwise give a count of 0 with a
    // mere warning, and a load with no session to send rows.
    for (uint32_t requested : {0u, 5u}) {
        SessionCountRequest r{requested, 0, std::nullopt, "", "B", ""};
        auto n = utilitySessionCount(r, kRushFillTexts);
        ASSERT_FALSE(n) << requested;
        EXPECT_NE(n.error().text().find("reported no AMPs"), std::string::npos);
    }
    // A workload maximum still opens sessions: the AMP count is not asked then.
    SessionCountRequest governed{0, 0, WorkloadAnswer{"Y", 3}, "", "B", ""};
    ASSERT_TRUE(utilitySessionCount(governed, kRushFillTexts));
    EXPECT_EQ(utilitySessionCount(governed, kRushFillTexts)->sessions, 3u);
}

TEST(RushFillSessions, WorkloadTextsAndOverrides) {
    // The first argument must be nonzero; then either a nonzero second argument or a true third
    // one is enough. With the first at zero the other two change nothing.
    EXPECT_TRUE(workloadCheckApplies(1, 0, true));
    EXPECT_FALSE(workloadCheckApplies(1, 0, false));
    EXPECT_TRUE(workloadCheckApplies(1, 1, false));
    EXPECT_FALSE(workloadCheckApplies(0, 1, true));
    EXPECT_EQ(checkWorkloadEndText(true), "{fn vellamar_values_off}CHECK WORKLOAD END");
    EXPECT_EQ(checkWorkloadEndText(false), "{fn vellamar_failfast}{fn vellamar_values_off}CHECK WORKLOAD END");
    // The apostrophe in O'Neil is doubled because the band stands inside a quoted SQL literal,
    // which a single one would end early.
    EXPECT_EQ(updateQueryBandText("Org=O'Neil;"), "{fn vellamar_rpo(E)}SET QUERY_BAND='Org=O''Neil;' UPDATE FOR SESSION");

    using P = std::vector<std::pair<std::string, std::string>>;
    // The control session is given 77 too but must leave it out: only the other two roles pass on
    // a logon sequence number.
    EXPECT_EQ(rushFillSessionOverrides(UtilitySessionRole::Control, 77), (P{{"tmode", "VELL"}, {"connect_function", "1"}}));
    EXPECT_EQ(rushFillSessionOverrides(UtilitySessionRole::Sql, 77),
              (P{{"tmode", "VELL"}, {"connect_function", "2"}, {"logon_sequence_number", "77"}}));
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so it shows that the number is
    // written as unsigned. This role names a partition where the other two set tmode.
    EXPECT_EQ(rushFillSessionOverrides(UtilitySessionRole::RushFill, 4000000000u),
              (P{{"partition", "rushfill"}, {"connect_function", "2"}, {"logon_sequence_number", "4000000000"}}));
}

}  // namespace
}  // namespace vellamar::driver
