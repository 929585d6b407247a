/*
 * Keeps an in-memory SQLite database and, beside it, a catalogue of the column types that CREATE
 * TABLE declared, since SQLite itself is given only a storage type for each column. A caller can
 * ask handles whether a statement belongs here and then pass it to run, which hands table creation
 * to createTable and does the other work itself. createTable enters a table in the catalogue only
 * after SQLite has accepted it, and the lookups read that catalogue under lower-case names.
 * Locators live in a second map that grows for as long as the engine exists.
 */
#include "testing/gateway/sql_engine.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "testing/gateway/sql_engine_internal.hpp"

namespace vellamar::gateway {

namespace sql_engine_detail {

// Call this before anything else uses the connection: the extended code and the message are those
// SQLite keeps for its latest call. The tests for particular constraints come before the general
// one, which would match them too.
DbError mapError(sqlite3* db, int rc) {
    const int ext = sqlite3_extended_errcode(db);
    std::string msg = sqlite3_errmsg(db);
    auto after = [&](std::string_view prefix) {
        auto at = msg.find(prefix);
        return at == std::string::npos ? std::string() : msg.substr(at + prefix.size());
    };
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
        // From "UNIQUE constraint failed: Orders.Id" this takes "Orders.Id" and cuts it at the
        // first dot, so the message names the table Orders. A key of several columns, "Orders.A,
        // Orders.B", gives the same name.
        std::string where = after("failed: ");
        where = where.substr(0, where.find('.'));
        return {2801, "Duplicate unique prime key error in " + where + "."};
    }
    if (ext == SQLITE_CONSTRAINT_NOTNULL) return {3811, "Column " + after("failed: ") + " is NOT NULL.  Give the column a value."};
    // The low byte of an extended result code is the primary code, so this takes the constraint
    // kinds not answered above.
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return {5317, "Check constraint violation: " + msg + "."};
    if (msg.find("no such table: ") != std::string::npos) return {3807, "Object '" + after("no such table: ") + "' does not exist."};
    if (msg.find("already exists") != std::string::npos) return {3803, "Table " + msg + "."};
    if (msg.find("no such column: ") != std::string::npos) return {5628, "Column " + after("no such column: ") + " not found."};
    return {3706, "Syntax error: " + msg + "."};
}

}  // namespace sql_engine_detail

namespace {

using sql_engine_detail::isName;
using sql_engine_detail::lower;
using sql_engine_detail::mapError;
using sql_engine_detail::Token;
using sql_engine_detail::tokenize;
using sqltext::upper;
using sqltext::trim;

// A quote inside the name is doubled so that it does not end the identifier: a"b becomes "a""b".
// Quoting also lets a reserved word serve as a name.
std::string quoteName(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

}  // namespace

SqlEngine::SqlEngine() {
    sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // A request may hold 5 MB values and more; keep SQLite's own limits out of the way.
    sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, 1000000000);
}

// sqlite3_close refuses to close while a prepared statement is alive, so every statement made on
// m_db has to be finalized before the engine goes.
SqlEngine::~SqlEngine() { sqlite3_close(m_db); }

size_t SqlEngine::countMarkers(std::string_view statement) {
    size_t n = 0;
    for (const auto& t : tokenize(statement))
        if (t.kind == Token::Marker) ++n;
    return n;
}

// For a SELECT, one sign of table work is enough: a marker, a name found in the catalogue, or FROM
// followed by a name. SELECT 1 is therefore left to the built-in answers, while SELECT 1 FROM
// nowhere comes here and fails in SQLite.
bool SqlEngine::handles(std::string_view statement) const {
    auto toks = tokenize(statement);
    if (toks.empty() || toks[0].kind != Token::Word) return false;
    const std::string first = upper(toks[0].text);
    static const char* always[] = {"CREATE", "DROP", "INSERT", "INS", "UPDATE", "UPD", "DELETE", "DEL", "ALTER"};
    for (const char* w : always)
        if (first == w) return true;
    if (first != "SELECT" && first != "SEL") return false;
    for (size_t i = 0; i < toks.size(); ++i) {
        const auto& t = toks[i];
        if (t.kind == Token::Marker) return true;
        if (isName(t) && m_tables.contains(lower(t.text))) return true;
        // A table the catalogue does not hold is the database's to refuse (3807), not a
        // statement to answer with the built-in row.
        if (t.kind == Token::Word && upper(t.text) == "FROM" && i + 1 < toks.size() && isName(toks[i + 1])) return true;
    }
    return false;
}

std::vector<SqlColumn> SqlEngine::table(std::string_view name) const {
    auto it = m_tables.find(lower(name));
    return it == m_tables.end() ? std::vector<SqlColumn>{} : it->second.columns;
}

Bytes SqlEngine::newLocator(uint16_t type, std::string text) {
    // A locator names its object only: a running number after a mark of the emulator's own.
    Bytes b{'L', 'O', 'B', 0};
    ByteWriter w(b);
    // The mark takes 4 bytes, the type 2 and the number 8, which makes the 14 of kLocatorBytes
    // that run announces as the length. The number comes from the size of the map, so it stays
    // unique only as long as no locator is ever erased.
    w.u16(type);
    w.u64(m_locators.size() + 1);
    m_locators[b] = Locator{type, std::move(text)};
    return b;
}

std::optional<std::string> SqlEngine::locatorText(const WireValue& v) const {
    // The value's type is checked before the lookup, so ordinary bytes that happen to equal a
    // locator are not replaced by its text.
    const bool locator = v.type == dtype::ClobLocator || v.type == dtype::XmlLocator || v.type == dtype::JsonLocator;
    if (!locator || v.null) return std::nullopt;
    auto it = m_locators.find(v.bytes);
    if (it == m_locators.end()) return std::nullopt;
    return it->second.text;
}

// The pointer leads into the catalogue and dies when its table is erased or replaced, so it must
// not be kept across a CREATE or DROP.
const SqlColumn* SqlEngine::column(const std::string& table, const std::string& name) const {
    auto it = m_tables.find(lower(table));
    if (it == m_tables.end()) return nullptr;
    for (const auto& c : it->second.columns)
        if (lower(c.name) == lower(name)) return &c;
    return nullptr;
}

SqlOutcome SqlEngine::createTable(std::string_view statement) {
    SqlOutcome out;
    out.activityType = 6;
    auto syntax = [&](std::string why) {
        out.failure = DbError{3706, "Syntax error: " + why + "."};
        return out;
    };
    auto toks = tokenize(statement);
    size_t at = 0;
    while (at < toks.size() && !(isName(toks[at]) && upper(toks[at].text) == "TABLE")) ++at;
    // The table's name: the last name before the column list or the table options.
    std::string name;
    // In CREATE MULTISET TABLE db.t, NO FALLBACK (...) the names db and t are read in turn and the
    // comma ends the loop, which leaves t. The qualifier is dropped.
    size_t i = at + 1;
    for (; i < toks.size(); ++i) {
        if (isName(toks[i])) name = toks[i].text;
        else if (toks[i].text == ".") continue;
        else break;
    }
    size_t open = i;
    while (open < toks.size() && toks[open].text != "(") ++open;
    if (name.empty() || open >= toks.size()) return syntax("expected a table name and its columns");
    // The matching parenthesis, and the column definitions between, split at the commas of depth 1.
    int depth = 0;
    size_t close = open;
    std::vector<std::pair<size_t, size_t>> defs;  // byte ranges
    // Definitions are cut from the original text by byte offsets, so their spelling and spacing
    // survive. In (a DECIMAL(10,2), b INT) the comma inside the type is at depth 2 and does not
    // split, which gives two definitions.
    size_t defStart = toks[open].end;
    for (; close < toks.size(); ++close) {
        const auto& t = toks[close];
        if (t.kind != Token::Punct) continue;
        if (t.text == "(") ++depth;
        else if (t.text == ")" && --depth == 0) break;
        else if (t.text == "," && depth == 1) {
            defs.emplace_back(defStart, t.begin);
            defStart = t.end;
        }
    }
    if (close >= toks.size()) return syntax("the column list of " + name + " is not closed");
    // No comma follows the last definition, so it is added here, up to the closing parenthesis.
    defs.emplace_back(defStart, toks[close].begin);

    Table table{name, {}};
    std::string sql = "CREATE TABLE " + quoteName(name) + " (";
    bool firstDef = true;
    for (auto [b, e] : defs) {
        std::string_view def = trim(statement.substr(b, e - b));
        auto dtoks = tokenize(def);
        if (dtoks.empty()) return syntax("empty column definition in " + name);
        const std::string lead = upper(dtoks[0].text);
        std::string rewritten;
        // Only an unquoted word opens a table constraint, which SQLite gets as written; a column
        // may still be called "CHECK" in quotes.
        if (dtoks[0].kind == Token::Word &&
            (lead == "CONSTRAINT" || lead == "PRIMARY" || lead == "UNIQUE" || lead == "CHECK" || lead == "FOREIGN")) {
            rewritten = std::string(def);
        } else {
            if (!isName(dtoks[0])) return syntax("expected a column name in " + name);
            // The tokens were made from def, so their offsets count from its start and not from
            // the start of the statement.
            std::string_view rest = def.substr(dtoks[0].end);
            auto type = parseColumnType(rest);
            if (!type) return syntax("column " + dtoks[0].text + " has a data type the database does not know");
            table.columns.push_back({dtoks[0].text, type->first});
            // type->second is the length of the type text within rest. What follows it, such as
            // NOT NULL or a DEFAULT, goes to SQLite unchanged.
            rewritten = quoteName(dtoks[0].text) + " " + sqliteTypeOf(type->first) + std::string(rest.substr(type->second));
        }
        sql += (firstDef ? "" : ", ") + rewritten;
        firstDef = false;
    }
    // A unique primary index makes its columns unique; other table options mean nothing here.
    std::string trailer = upper(statement.substr(toks[close].end));
    if (auto u = trailer.find("UNIQUE PRIMARY INDEX"); u != std::string::npos) {
        // Positions found in the upper-cased trailer are used on the original text, so upper must
        // keep the length. UNIQUE PRIMARY INDEX (Id) becomes ", UNIQUE (Id)", with both
        // parentheses included in e - b + 1.
        auto b = trailer.find('(', u), e = trailer.find(')', u);
        if (b != std::string::npos && e != std::string::npos && b < e)
            sql += ", UNIQUE " + std::string(statement.substr(toks[close].end + b, e - b + 1));
    }
    sql += ")";
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
    // The message is freed unread because mapError asks the connection for it; freeing a null
    // pointer does nothing.
    sqlite3_free(err);
    if (rc != SQLITE_OK) {
        out.failure = mapError(m_db, rc);
        return out;
    }
    // What SQLite enforces (3811) is what the metadata reports.
    for (auto& col : table.columns) {
        int notNull = 0;
        // SQLite lets a PRIMARY KEY column of an ordinary table hold NULL unless it is also
        // declared NOT NULL, so such a column is reported as nullable.
        if (sqlite3_table_column_metadata(m_db, nullptr, name.c_str(), col.name.c_str(), nullptr, nullptr, &notNull, nullptr,
                                          nullptr) == SQLITE_OK)
            col.nullable = notNull == 0;
    }
    m_tables[lower(name)] = std::move(table);
    return out;
}

}  // namespace vellamar::gateway
