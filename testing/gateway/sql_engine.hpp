// The emulator's tables: an in-memory SQLite database behind the request engine.
//
// CREATE TABLE takes the database's own type names; the declared type of every column is kept in
// a catalogue and SQLite sees a type that gives it the right storage class. Bound values arrive
// as decoded from the data parcel; a `?` whose column the statement makes plain (an INSERT's
// column list, `column = ?`) is stored in that column's canonical form, any other is bound as
// what it means. SELECT answers with the declared types of table columns (other result columns
// get a type from their values) and rows in the wire form of those types. SQLite's failures come
// back as database failures with a code of the database's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/data_parcel.hpp"
#include "testing/gateway/sql_types.hpp"

struct sqlite3;

namespace vellamar::gateway {

struct SqlColumn {
    std::string name;
    ColumnType type;
    bool nullable = true;  // false for a NOT NULL column of the tables
};

struct SqlOutcome {
    uint16_t activityType = 0;
    uint64_t activityCount = 0;
    std::optional<DbError> failure;
    size_t failedRow = 0;            // the row of values that failed, from 0
    std::vector<SqlColumn> columns;  // a result set when not empty
    std::vector<Bytes> rows;         // record bodies
};

class SqlEngine {
public:
    SqlEngine();
    ~SqlEngine();
    SqlEngine(const SqlEngine&) = delete;
    SqlEngine& operator=(const SqlEngine&) = delete;

    // Whether a statement is for the tables (the built-in answers keep the others).
    bool handles(std::string_view statement) const;
    // The number of `?` markers in a statement (outside quotes and comments).
    static size_t countMarkers(std::string_view statement);

    // Runs a statement once per row of values (once without values when `rows` is empty); each
    // row holds the statement's own values, one per marker. Without `store`, an INSERT is only
    // acknowledged.
    SqlOutcome run(std::string_view statement, const std::vector<Row>& rows, bool store = true);

    // The declared columns of a table (empty when there is no such table).
    std::vector<SqlColumn> table(std::string_view name) const;

    // With locators, a SELECT answers CLOB, XML and JSON columns of the tables with locators
    // (LOCATOR(CLOB), LOCATOR(XML), LOCATOR(JSON)) that the engine keeps; a locator bound to a
    // marker later stands for its text.
    void setLobLocators(bool on) { m_lobLocators = on; }

private:
    struct Locator {
        uint16_t type;  // of the large object: CLOB, XML or JSON
        std::string text;
    };

    struct Table {
        std::string name;
        std::vector<SqlColumn> columns;
    };
    static constexpr uint64_t kLocatorBytes = 14;
    SqlOutcome createTable(std::string_view statement);
    // Keeps the text under a new locator and returns the locator's bytes.
    Bytes newLocator(uint16_t type, std::string text);
    // The text behind a bound locator the engine gave out; nothing for any other value.
    std::optional<std::string> locatorText(const WireValue& v) const;
    const SqlColumn* column(const std::string& table, const std::string& name) const;

    sqlite3* m_db = nullptr;
    std::map<std::string, Table> m_tables;  // by lower-case name
    bool m_lobLocators = false;
    std::map<Bytes, Locator> m_locators;  // by the locator's bytes
};

}  // namespace vellamar::gateway
