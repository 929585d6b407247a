// A statement run on the tables once per row of values: the markers bound in their columns'
// canonical forms, all rows stored or none, and a result set in the wire form of its columns.
#include "testing/gateway/sql_engine.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "testing/gateway/sql_engine_internal.hpp"

namespace vellamar::gateway {

namespace {

using sql_engine_detail::activityOf;
using sql_engine_detail::isName;
using sql_engine_detail::lower;
using sql_engine_detail::mapError;
using sql_engine_detail::Token;
using sql_engine_detail::tokenize;
using sql_engine_detail::toSqlite;
using sqltext::upper;
using sqltext::trim;

// Finalizes the statement on every way out of run; a null statement is allowed and does nothing.
struct Finalizer {
    sqlite3_stmt* st = nullptr;
    ~Finalizer() { sqlite3_finalize(st); }
};

// Copies the value out, because SQLite's text and blob pointers last only until the next step,
// reset or conversion. The type is asked first, since a conversion may change what SQLite reports.
// A NULL leaves the Scalar as it was constructed.
Scalar fromColumn(sqlite3_stmt* st, int i) {
    Scalar s;
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
            s.kind = Scalar::Kind::Int;
            s.i = sqlite3_column_int64(st, i);
            break;
        case SQLITE_FLOAT:
            s.kind = Scalar::Kind::Real;
            s.d = sqlite3_column_double(st, i);
            break;
        case SQLITE_TEXT: {
            s.kind = Scalar::Kind::Text;
            auto p = sqlite3_column_text(st, i);
            // The length is read after the text pointer, so it belongs to the UTF-8 form just
            // fetched, and text with embedded zero bytes is kept whole.
            s.s.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
            break;
        }
        case SQLITE_BLOB: {
            s.kind = Scalar::Kind::Bytes;
            auto p = static_cast<const char*>(sqlite3_column_blob(st, i));
            const int n = sqlite3_column_bytes(st, i);
            // SQLite returns a null pointer for an empty blob, so there is nothing to copy from
            // when n is 0.
            if (n > 0) s.s.assign(p, static_cast<size_t>(n));
            break;
        }
        default: break;
    }
    return s;
}

// Parameter numbers start at 1. SQLITE_TRANSIENT makes SQLite take its own copy, which the decimal
// case needs because its text is a local that ends with the return.
int bind(sqlite3_stmt* st, int i, const Scalar& v) {
    switch (v.kind) {
        case Scalar::Kind::Null: return sqlite3_bind_null(st, i);
        case Scalar::Kind::Int:
        case Scalar::Kind::DateInt: return sqlite3_bind_int64(st, i, v.i);
        case Scalar::Kind::Real: return sqlite3_bind_double(st, i, v.d);
        case Scalar::Kind::Dec: {
            auto text = formatDec(v.dec);
            return sqlite3_bind_text64(st, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        case Scalar::Kind::Text: return sqlite3_bind_text64(st, i, v.s.data(), v.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        case Scalar::Kind::Bytes:
        case Scalar::Kind::Period:
            // A zero-length blob keeps an empty byte value distinct from NULL.
            if (v.s.empty()) return sqlite3_bind_zeroblob(st, i, 0);
            return sqlite3_bind_blob64(st, i, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
    }
    return SQLITE_MISUSE;
}

}  // namespace

SqlOutcome SqlEngine::run(std::string_view statement, const std::vector<Row>& rows, bool store) {
    auto toks = tokenize(statement);
    SqlOutcome out;
    out.activityType = activityOf(toks);
    if (toks.size() >= 2 && upper(toks[0].text) == "CREATE") {
        // Looks for TABLE past any words between it and CREATE, as in CREATE MULTISET TABLE t.
        // Stopping at VIEW, INDEX or the first punctuation keeps a later "table" in a view's query
        // or a column list from being taken for it.
        for (const auto& t : toks) {
            const std::string u = isName(t) ? upper(t.text) : "";
            if (u == "TABLE") return createTable(statement);
            if (u == "VIEW" || u == "INDEX" || t.kind == Token::Punct) break;
        }
    }
    const std::string first = toks.empty() ? "" : upper(toks[0].text);
    if (!store && (first == "INSERT" || first == "INS")) {
        // Neither SQLite nor the values are touched: 3 rows are acknowledged as 3, and a statement
        // without rows as 1.
        out.activityCount = std::max<size_t>(rows.size(), 1);
        return out;
    }

    const std::string sql = toSqlite(statement, toks);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
    Finalizer fin{raw};
    if (rc != SQLITE_OK) {
        out.failure = mapError(m_db, rc);
        return out;
    }
    if (!raw) return out;  // nothing but comments
    // SQLite compiles only the first statement and leaves tail at what follows it. A closing
    // semicolon belongs to that statement, so "SELECT 1;" passes, while "SELECT 1; SELECT 2" is
    // refused before anything runs.
    if (!trim(std::string_view(tail)).empty()) {
        out.failure = DbError{3706, "Syntax error: one statement at a time."};
        return out;
    }

    // The column each marker stands for, where the statement makes it plain.
    const size_t markers = static_cast<size_t>(sqlite3_bind_parameter_count(raw));
    // Indexed by marker from 0. A null entry means that no column was recognised, and the value is
    // then bound without conversion to a column type.
    std::vector<const SqlColumn*> targets(markers, nullptr);
    std::vector<std::string> referenced;
    for (const auto& t : toks)
        if (isName(t) && m_tables.contains(lower(t.text))) referenced.push_back(t.text);
    if (first == "INSERT" || first == "INS") {
        size_t i = 1;
        if (i < toks.size() && upper(toks[i].text) == "INTO") ++i;
        std::string tableName = i < toks.size() ? toks[i].text : "";
        ++i;
        std::vector<std::string> names;
        if (i < toks.size() && toks[i].text == "(") {
            for (++i; i < toks.size() && toks[i].text != ")"; ++i)
                if (isName(toks[i])) names.push_back(toks[i].text);
            ++i;
        } else {
            // Without a column list the values follow the declared order, which the catalogue
            // keeps.
            for (const auto& c : table(tableName)) names.push_back(c.name);
        }
        if (i < toks.size() && upper(toks[i].text) == "VALUES" && i + 1 < toks.size() && toks[i + 1].text == "(") {
            // marker counts the markers seen so far, item is the position in the value list, and
            // itemTokens tells a bare marker from an expression. For t (a, b) VALUES (?, UPPER(?))
            // the first item is one token and gets column a; the second has four tokens, so its
            // marker gets no target.
            size_t marker = 0, item = 0, itemTokens = 0;
            bool itemIsMarker = false;
            int depth = 0;
            for (size_t k = 0; k < i; ++k)
                if (toks[k].kind == Token::Marker) ++marker;
            auto finishItem = [&] {
                // In an item of one token the marker counted last is the item itself, hence marker
                // - 1. The bounds matter when there are more values than columns.
                if (itemTokens == 1 && itemIsMarker && item < names.size() && marker >= 1 && marker - 1 < markers)
                    targets[marker - 1] = column(tableName, names[item]);
                ++item;
                itemTokens = 0;
                itemIsMarker = false;
            };
            for (size_t k = i + 1; k < toks.size(); ++k) {
                const auto& t = toks[k];
                const bool punct = t.kind == Token::Punct;
                if (punct && t.text == "(") {
                    // The parenthesis that opens the list is not part of an item; deeper ones are
                    // counted as tokens of theirs.
                    if (depth++ == 0) continue;
                } else if (punct && t.text == ")" && depth == 1) {
                    finishItem();
                    break;
                } else if (punct && t.text == ")") {
                    --depth;
                } else if (punct && t.text == "," && depth == 1) {
                    finishItem();
                    continue;
                }
                ++itemTokens;
                if (t.kind == Token::Marker) {
                    itemIsMarker = depth == 1;
                    ++marker;
                }
            }
        }
    }
    {
        static const char* comparisons[] = {"=", "<", ">", "<=", ">=", "<>", "!="};
        size_t marker = 0;
        for (size_t k = 0; k < toks.size(); ++k) {
            if (toks[k].kind != Token::Marker) continue;
            // The number advances before any test can skip the marker, so later markers keep their
            // own places. In UPDATE t SET a = ? WHERE b >= ? marker 0 gets a and marker 1 gets b,
            // both from the two tokens before them. A target already set by the INSERT list is
            // kept.
            const size_t m = marker++;
            if (m >= markers || targets[m] || k < 2 || !isName(toks[k - 2]) || toks[k - 1].kind != Token::Punct) continue;
            if (std::find(std::begin(comparisons), std::end(comparisons), toks[k - 1].text) == std::end(comparisons)) continue;
            // When several tables of the statement have a column of this name, the one mentioned
            // first decides.
            for (const auto& t : referenced)
                if (auto c = column(t, toks[k - 2].text)) {
                    targets[m] = c;
                    break;
                }
        }
    }

    std::vector<std::vector<Scalar>> results;
    const int resultColumns = sqlite3_column_count(raw);
    // Without rows there is still one pass, which binds nothing.
    const size_t passes = std::max<size_t>(rows.size(), 1);
    // Several rows of one request are stored all or none.
    struct Savepoint {
        sqlite3* db;
        bool active;
        bool done = false;
        // A single pass needs no savepoint, because SQLite undoes a failed statement's own
        // changes.
        Savepoint(sqlite3* d, bool on) : db(d), active(on) {
            if (active) sqlite3_exec(db, "SAVEPOINT vm_rows", nullptr, nullptr, nullptr);
        }
        void release() {
            if (active) sqlite3_exec(db, "RELEASE vm_rows", nullptr, nullptr, nullptr);
            done = true;
        }
        // Every early return inside the loop ends here, so the rows stored by earlier passes are
        // undone. ROLLBACK TO leaves the savepoint open, and the RELEASE after it closes it.
        ~Savepoint() {
            if (active && !done) sqlite3_exec(db, "ROLLBACK TO vm_rows; RELEASE vm_rows", nullptr, nullptr, nullptr);
        }
    } savepoint(m_db, passes > 1);
    for (size_t r = 0; r < passes; ++r) {
        // Set before anything can fail, so each return below reports the right row.
        out.failedRow = r;
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(raw);
        sqlite3_clear_bindings(raw);
        const size_t given = rows.empty() ? 0 : rows[r].size();
        // Checked for every row, since each may have its own length. A statement with markers that
        // is run without rows fails here with 0 given.
        if (given != markers) {
            out.failure = DbError{3939, "There is a mismatch between the number of parameters specified (" + std::to_string(given) +
                                            ") and the number of parameters required (" + std::to_string(markers) + ")."};
            return out;
        }
        for (size_t m = 0; m < markers; ++m) {
            auto v = fromWire(rows[r][m]);
            // A locator is exchanged for its text before the conversion, so the text goes through
            // the column's rules like any text value. An unknown locator keeps the value that
            // fromWire gave it.
            if (auto text = locatorText(rows[r][m]); text && v) {
                v->kind = Scalar::Kind::Text;
                v->s = *text;
            }
            if (v && targets[m]) v = canonical(targets[m]->type, *v, targets[m]->name);
            if (!v) {
                out.failure = v.error();
                return out;
            }
            bind(raw, static_cast<int>(m + 1), *v);
        }
        // Rows from all passes collect in one list, so a SELECT run for several rows of values
        // answers with a single result set.
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            std::vector<Scalar> row;
            for (int c = 0; c < resultColumns; ++c) row.push_back(fromColumn(raw, c));
            results.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            out.failure = mapError(m_db, rc);
            return out;
        }
        // sqlite3_changes covers one execution only, so the passes are added up: 3 rows that
        // insert one record each give 3.
        if (resultColumns == 0) out.activityCount += static_cast<uint64_t>(sqlite3_changes(m_db));
    }
    sqlite3_reset(raw);
    // The work is kept from here on: a failure while the result rows are encoded below no longer
    // undoes it. Column names and origins can still be read from the statement after its reset.
    savepoint.release();
    out.failedRow = 0;
    if (out.activityType == 10 && toks.size() >= 3) {
        // The catalogue follows the tables that SQLite dropped.
        for (auto it = m_tables.begin(); it != m_tables.end();) {
            // SQLite's own schema is asked, not the statement's text, so a DROP TABLE IF EXISTS
            // needs no special case. Erasing ends the life of the pointers in targets, which are
            // not used after this point.
            bool gone = true;
            sqlite3_stmt* check = nullptr;
            if (sqlite3_prepare_v2(m_db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1, &check, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(check, 1, it->second.name.c_str(), -1, SQLITE_TRANSIENT);
                if (sqlite3_step(check) == SQLITE_ROW) gone = false;
            }
            sqlite3_finalize(check);
            it = gone ? m_tables.erase(it) : std::next(it);
        }
    }
    if (resultColumns == 0) return out;

    // A result set: declared types for table columns, types from the values for the rest.
    for (int c = 0; c < resultColumns; ++c) {
        SqlColumn col;
        col.name = sqlite3_column_name(raw, c) ? sqlite3_column_name(raw, c) : "";
        // These two calls see through aliases: SELECT o.id AS x FROM orders o is named x but leads
        // to orders and id. An expression has no origin and gives null. They need an SQLite built
        // with column metadata.
        const char* tableName = sqlite3_column_table_name(raw, c);
        const char* origin = sqlite3_column_origin_name(raw, c);
        const SqlColumn* declared = tableName && origin ? column(tableName, origin) : nullptr;
        if (declared) {
            col.type = declared->type;
            col.nullable = declared->nullable;
        } else {
            std::vector<Scalar> values;
            // The type is chosen once for the whole column, so the values of all rows are gathered
            // first.
            for (const auto& row : results) values.push_back(row[static_cast<size_t>(c)]);
            col.type = inferredType(values);
        }
        out.columns.push_back(std::move(col));
    }
    // The large objects that go as locators: the type each column's texts have.
    std::vector<ColumnType> lobTypes(out.columns.size());
    if (m_lobLocators) {
        for (size_t c = 0; c < out.columns.size(); ++c) {
            ColumnType& t = out.columns[c].type;
            const uint16_t locator = t.code == dtype::Clob ? dtype::ClobLocator
                                     : t.code == dtype::Xml ? dtype::XmlLocator
                                     : t.code == dtype::Json ? dtype::JsonLocator
                                                             : 0;
            if (!locator) continue;
            // The original type is saved before it is overwritten. Later a nonzero code in
            // lobTypes marks a column that goes out as a locator, and it also says how to convert
            // the text.
            lobTypes[c] = t;
            t = ColumnType{locator, kLocatorBytes, 0, 0, 0, false, "LOCATOR(" + t.name + ")"};
        }
    }
    for (const auto& row : results) {
        Bytes body;
        ByteWriter w(body);
        const size_t n = out.columns.size();
        // One bit per column, rounded up to bytes: 8 columns take 1 byte and 9 take 2. n is at
        // least 1 here, because a statement without result columns has already returned.
        Bytes bitmap((n - 1) / 8 + 1, 0);
        w.bytes(bitmap);
        for (size_t c = 0; c < n; ++c) {
            if (lobTypes[c].code != 0) {
                auto text = canonical(lobTypes[c], row[c], out.columns[c].name);
                if (!text) {
                    out.failure = text.error();
                    out.columns.clear();
                    out.rows.clear();
                    return out;
                }
                if (text->isNull()) {
                    // The bitmap stands at the start of body, highest bit first, so column 9 is
                    // 0x40 in byte 1. Indexing body stays valid while the writer appends to it.
                    body[c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
                    // A null gets a zero length and no locator, so nothing is stored for it.
                    w.u16(0);
                    continue;
                }
                w.u16(static_cast<uint16_t>(kLocatorBytes));
                // Every value gets a locator of its own, even when two rows hold the same text.
                w.bytes(newLocator(lobTypes[c].code, text->s));
                continue;
            }
            auto v = canonical(out.columns[c].type, row[c], out.columns[c].name);
            if (!v) {
                out.failure = v.error();
                // A failure discards the rows already encoded, so a caller never sees part of a
                // result set beside it.
                out.columns.clear();
                out.rows.clear();
                return out;
            }
            if (v->isNull()) body[c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
            // Called for a null as well, after its bit is set, so the encoder decides what stands
            // in the field.
            if (auto e = encodeValue(w, out.columns[c].type, *v); !e) {
                out.failure = e.error();
                out.columns.clear();
                out.rows.clear();
                return out;
            }
        }
        out.rows.push_back(std::move(body));
    }
    // For a result set the count is the number of rows sent.
    out.activityCount = out.rows.size();
    return out;
}

}  // namespace vellamar::gateway
