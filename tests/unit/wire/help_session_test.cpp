/*
 * Checks the reading of a HELP SESSION result: picking the query bands and the Unicode
 * pass-through flag out of a row, and running the request itself. The first two tests build rows
 * with a single filled column and call the extracting functions directly. The last one drives
 * executeHelpSession through a fake query and fake rows, which record the request text and whether
 * the rows were closed, and can be told to fail at either stage.
 */
#include <gtest/gtest.h>

#include "driver/session/help_session.hpp"

namespace vellamar::driver {
namespace {

// The column is counted from 1 and must lie between 1 and columns, because the index is not
// checked. All other cells keep their default value.
std::vector<HelpSessionValue> rowWith(size_t columns, size_t column, HelpSessionValue v) {
    std::vector<HelpSessionValue> row(columns);
    row[column - 1] = std::move(v);
    return row;
}

TEST(HelpSession, QueryBandParts) {
    struct Case {
        const char* band;
        std::string_view txn, session;
    };
    // A part runs from its marker to the next marker or the end and is trimmed, and the markers
    // may come in either order. Thus " =S> a=1; =T> b=2; " gives "b=2;" for the transaction and
    // "a=1;" for the session.
    const Case cases[] = {
        {"=S> app=etl; ", "", "app=etl;"},
        {"=T> job=7;", "job=7;", ""},
        {" =S> a=1; =T> b=2; ", "b=2;", "a=1;"},
        {"=T> b=2; =S> a=1;", "b=2;", "a=1;"},
        {"no markers", "", ""},
        {"=T> =S> ", "", ""},
    };
    for (const auto& c : cases) {
        auto parts = getQueryBandFromHelpSessionResult(rowWith(44, 44, std::string(c.band)));
        EXPECT_EQ(parts[0], c.txn) << c.band;
        EXPECT_EQ(parts[1], c.session) << c.band;
        EXPECT_EQ(parts[2], "") << c.band;
    }
    // The band is looked for in column 44. A row that is too short, or a cell that is not text,
    // gives three empty strings and no error.
    EXPECT_EQ(getQueryBandFromHelpSessionResult(rowWith(43, 43, std::string("=T> x"))), (std::array<std::string, 3>{}));
    EXPECT_EQ(getQueryBandFromHelpSessionResult(rowWith(44, 44, int64_t{5})), (std::array<std::string, 3>{}));
    EXPECT_EQ(getQueryBandFromHelpSessionResult(rowWith(44, 44, std::monostate{})), (std::array<std::string, 3>{}));
}

TEST(HelpSession, UnicodePassThrough) {
    struct Case {
        size_t columns;
        HelpSessionValue value;
        bool want;
    };
    // Only a lone S in column 125 counts, in either case and with blanks around it.
    const Case cases[] = {
        {125, std::string(" s "), true}, {125, std::string("S"), true},   {125, std::string("T"), false},
        {125, std::monostate{}, false},  {124, std::string("S"), false}, {125, std::string("SS"), false},
        {125, int64_t{1}, false},
    };
    // For the 124-column row the minimum puts the S into the last column; using 125 there would
    // write past the end of the row.
    for (const auto& c : cases)
        EXPECT_EQ(getUnicodePassThroughFromHelpSessionResult(rowWith(c.columns, std::min<size_t>(c.columns, 125), c.value)),
                  c.want);
}

class FakeRows : public HelpSessionRows {
public:
    // The flag belongs to the query object, so it can still be read once the rows are gone. The
    // query must therefore outlive its rows.
    FakeRows(bool hasRow, bool* closed) : m_hasRow(hasRow), m_closed(closed) {}
    size_t columnCount() const override { return 3; }
    // Writes into the caller's vector, which must already have a place for each column. With
    // hasRow set, it delivers the same row at every call, so a caller that read on until EOF would
    // never finish.
    Status next(std::vector<HelpSessionValue>& values) override {
        if (!m_hasRow) return fail(Error::fromText("EOF"));
        values[1] = std::string("DBC");
        return {};
    }
    Status close() override {
        *m_closed = true;
        return {};
    }

private:
    bool m_hasRow;
    bool* m_closed;
};

class FakeQuery : public HelpSessionQuery {
public:
    bool hasRow = true;
    bool closed = false;
    std::string text;
    std::optional<Error> fails;
    Result<std::unique_ptr<HelpSessionRows>> query(const Context&, std::string_view t) override {
        // Copied into a string because the view may not outlive the call.
        text = t;
        if (fails) return fail(*fails);
        return std::make_unique<FakeRows>(hasRow, &closed);
    }
};

TEST(HelpSession, RunsTheRequestReadsTheFirstRowAndCloses) {
    FakeQuery q;
    auto r = executeHelpSession(q, Context::background());
    EXPECT_EQ(q.text, "{fn vellamar_rpo(E)}{fn vellamar_fake_result_sets_off}{fn vellamar_values_off}HELP SESSION");
    EXPECT_FALSE(r.err);
    ASSERT_EQ(r.values.size(), 3u);
    EXPECT_EQ(std::get<std::string>(r.values[1]), "DBC");
    EXPECT_TRUE(q.closed);

    FakeQuery empty;
    // The query succeeds here but its first read fails. The values are still three, sized by the
    // column count, and the rows must be closed on this path too.
    empty.hasRow = false;
    auto none = executeHelpSession(empty, Context::background());
    ASSERT_TRUE(none.err);
    EXPECT_EQ(none.err->text(), "EOF");
    EXPECT_EQ(none.values.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(none.values[0]));
    EXPECT_TRUE(empty.closed);

    FakeQuery failing;
    // When the query itself fails there are no rows, so no values are set up and there is nothing
    // to close.
    failing.fails = Error::fromText("query failed");
    auto f = executeHelpSession(failing, Context::background());
    EXPECT_EQ(f.err->text(), "query failed");
    EXPECT_TRUE(f.values.empty());
}

}  // namespace
}  // namespace vellamar::driver
