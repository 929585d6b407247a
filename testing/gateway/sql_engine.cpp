#include "testing/gateway/sql_engine.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace vellamar::gateway {

namespace {

std::string lower(std::string_view s) {
    std::string u(s);
    for (auto& ch : u) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return u;
}

using sqltext::upper;
using sqltext::trim;

struct Token {
    enum Kind { Word, Quoted, String, Number, Punct, Marker } kind;
    std::string text;  // words as written, quoted names and strings without their quotes
    size_t begin = 0, end = 0;
};

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    size_t i = 0;
    auto isWord = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$' || ch == '#'; };
    while (i < s.size()) {
        char ch = s[i];
        if (std::isspace(static_cast<unsigned char>(ch))) {
            ++i;
        } else if (ch == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (ch == '\'' || ch == '"') {
            Token t{ch == '\'' ? Token::String : Token::Quoted, {}, i, 0};
            ++i;
            while (i < s.size()) {
                if (s[i] == ch) {
                    if (i + 1 < s.size() && s[i + 1] == ch) {
                        t.text += ch;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                t.text += s[i++];
            }
            t.end = i;
            out.push_back(std::move(t));
        } else if (std::isdigit(static_cast<unsigned char>(ch))) {
            size_t b = i;
            while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
            out.push_back({Token::Number, std::string(s.substr(b, i - b)), b, i});
        } else if (isWord(ch)) {
            size_t b = i;
            while (i < s.size() && isWord(s[i])) ++i;
            out.push_back({Token::Word, std::string(s.substr(b, i - b)), b, i});
        } else if (ch == '?') {
            out.push_back({Token::Marker, "?", i, i + 1});
            ++i;
        } else {
            static const char* pairs[] = {"<=", ">=", "<>", "!=", "||"};
            std::string p(1, ch);
            for (const char* two : pairs)
                if (s.substr(i, 2) == two) p = two;
            out.push_back({Token::Punct, p, i, i + p.size()});
            i += p.size();
        }
    }
    return out;
}

bool isName(const Token& t) { return t.kind == Token::Word || t.kind == Token::Quoted; }

std::string quoteName(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

DbError mapError(sqlite3* db, int rc) {
    const int ext = sqlite3_extended_errcode(db);
    std::string msg = sqlite3_errmsg(db);
    auto after = [&](std::string_view prefix) {
        auto at = msg.find(prefix);
        return at == std::string::npos ? std::string() : msg.substr(at + prefix.size());
    };
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
        std::string where = after("failed: ");
        where = where.substr(0, where.find('.'));
        return {2801, "Duplicate unique prime key error in " + where + "."};
    }
    if (ext == SQLITE_CONSTRAINT_NOTNULL) return {3811, "Column " + after("failed: ") + " is NOT NULL.  Give the column a value."};
    if ((rc & 0xFF) == SQLITE_CONSTRAINT) return {5317, "Check constraint violation: " + msg + "."};
    if (msg.find("no such table: ") != std::string::npos) return {3807, "Object '" + after("no such table: ") + "' does not exist."};
    if (msg.find("already exists") != std::string::npos) return {3803, "Table " + msg + "."};
    if (msg.find("no such column: ") != std::string::npos) return {5628, "Column " + after("no such column: ") + " not found."};
    return {3706, "Syntax error: " + msg + "."};
}

struct Finalizer {
    sqlite3_stmt* st = nullptr;
    ~Finalizer() { sqlite3_finalize(st); }
};

uint16_t activityOf(const std::vector<Token>& toks) {
    auto word = [&](size_t i) { return i < toks.size() && isName(toks[i]) ? upper(toks[i].text) : std::string(); };
    const std::string first = word(0);
    if (first == "SELECT" || first == "WITH" || first == "VALUES") return 1;
    if (first == "INSERT") return 2;
    if (first == "UPDATE") return 3;
    if (first == "DELETE") return 5;
    if (first == "ALTER") return 7;
    const std::string second = word(1);
    if (first == "CREATE") return second == "VIEW" ? 8 : second == "INDEX" || second == "UNIQUE" ? 17 : 6;
    if (first == "DROP") return second == "VIEW" ? 11 : second == "INDEX" ? 13 : 10;
    return 29;
}

// The database's abbreviations and literals that SQLite does not know, in SQLite's words.
std::string toSqlite(std::string_view statement, const std::vector<Token>& toks) {
    std::string out;
    size_t copied = 0;
    auto replace = [&](const Token& t, std::string_view with) {
        out.append(statement.substr(copied, t.begin - copied));
        out.append(with);
        copied = t.end;
    };
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        if (t.kind != Token::Word) continue;
        const std::string u = upper(t.text);
        if (i == 0 && u == "SEL") replace(t, "SELECT");
        else if (i == 0 && u == "UPD") replace(t, "UPDATE");
        else if (i == 0 && (u == "INS" || u == "INSERT")) {
            const bool into = toks.size() > 1 && upper(toks[1].text) == "INTO";
            replace(t, into ? "INSERT" : "INSERT INTO");
        } else if (i == 0 && (u == "DELETE" || u == "DEL")) {
            const bool from = toks.size() > 1 && upper(toks[1].text) == "FROM";
            replace(t, from ? "DELETE" : "DELETE FROM");
        } else if (u == "DATE" && i + 1 < toks.size() && toks[i + 1].kind == Token::String) {
            // A date literal becomes the integer a DATE column stores, so that it compares equal.
            Scalar text;
            text.kind = Scalar::Kind::Text;
            text.s = toks[i + 1].text;
            ColumnType date;
            date.code = dtype::Date;
            if (auto d = canonical(date, text, "DATE")) {
                out.append(statement.substr(copied, t.begin - copied));
                out.append(std::to_string(d->i));
                copied = toks[i + 1].end;
                ++i;
            } else {
                replace(t, "");
            }
        } else if ((u == "TIME" || u == "TIMESTAMP") && i + 1 < toks.size() && toks[i + 1].kind == Token::String) {
            replace(t, "");
        } else if (u == "ALL" && i + 1 == toks.size() && upper(toks[0].text).starts_with("DEL")) {
            replace(t, "");
        }
    }
    out.append(statement.substr(copied));
    return out;
}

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
            s.s.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
            break;
        }
        case SQLITE_BLOB: {
            s.kind = Scalar::Kind::Bytes;
            auto p = static_cast<const char*>(sqlite3_column_blob(st, i));
            const int n = sqlite3_column_bytes(st, i);
            if (n > 0) s.s.assign(p, static_cast<size_t>(n));
            break;
        }
        default: break;
    }
    return s;
}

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
            if (v.s.empty()) return sqlite3_bind_zeroblob(st, i, 0);
            return sqlite3_bind_blob64(st, i, v.s.data(), v.s.size(), SQLITE_TRANSIENT);
    }
    return SQLITE_MISUSE;
}

}  // namespace

SqlEngine::SqlEngine() {
    sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // A request may hold 5 MB values and more; keep SQLite's own limits out of the way.
    sqlite3_limit(m_db, SQLITE_LIMIT_LENGTH, 1000000000);
}

SqlEngine::~SqlEngine() { sqlite3_close(m_db); }

size_t SqlEngine::countMarkers(std::string_view statement) {
    size_t n = 0;
    for (const auto& t : tokenize(statement))
        if (t.kind == Token::Marker) ++n;
    return n;
}

bool SqlEngine::handles(std::string_view statement) const {
    auto toks = tokenize(statement);
    if (toks.empty() || toks[0].kind != Token::Word) return false;
    const std::string first = upper(toks[0].text);
    static const char* always[] = {"CREATE", "DROP", "INSERT", "INS", "UPDATE", "UPD", "DELETE", "DEL", "ALTER"};
    for (const char* w : always)
        if (first == w) return true;
    if (first != "SELECT" && first != "SEL") return false;
    for (const auto& t : toks) {
        if (t.kind == Token::Marker) return true;
        if (isName(t) && m_tables.contains(lower(t.text))) return true;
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
    w.u16(type);
    w.u64(m_locators.size() + 1);
    m_locators[b] = Locator{type, std::move(text)};
    return b;
}

std::optional<std::string> SqlEngine::locatorText(const WireValue& v) const {
    const bool locator = v.type == dtype::ClobLocator || v.type == dtype::XmlLocator || v.type == dtype::JsonLocator;
    if (!locator || v.null) return std::nullopt;
    auto it = m_locators.find(v.bytes);
    if (it == m_locators.end()) return std::nullopt;
    return it->second.text;
}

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
        if (dtoks[0].kind == Token::Word &&
            (lead == "CONSTRAINT" || lead == "PRIMARY" || lead == "UNIQUE" || lead == "CHECK" || lead == "FOREIGN")) {
            rewritten = std::string(def);
        } else {
            if (!isName(dtoks[0])) return syntax("expected a column name in " + name);
            std::string_view rest = def.substr(dtoks[0].end);
            auto type = parseColumnType(rest);
            if (!type) return syntax("column " + dtoks[0].text + " has a data type the database does not know");
            table.columns.push_back({dtoks[0].text, type->first});
            rewritten = quoteName(dtoks[0].text) + " " + sqliteTypeOf(type->first) + std::string(rest.substr(type->second));
        }
        sql += (firstDef ? "" : ", ") + rewritten;
        firstDef = false;
    }
    // A unique primary index makes its columns unique; other table options mean nothing here.
    std::string trailer = upper(statement.substr(toks[close].end));
    if (auto u = trailer.find("UNIQUE PRIMARY INDEX"); u != std::string::npos) {
        auto b = trailer.find('(', u), e = trailer.find(')', u);
        if (b != std::string::npos && e != std::string::npos && b < e)
            sql += ", UNIQUE " + std::string(statement.substr(toks[close].end + b, e - b + 1));
    }
    sql += ")";
    char* err = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) {
        out.failure = mapError(m_db, rc);
        return out;
    }
    m_tables[lower(name)] = std::move(table);
    return out;
}

SqlOutcome SqlEngine::run(std::string_view statement, const std::vector<Row>& rows, bool store) {
    auto toks = tokenize(statement);
    SqlOutcome out;
    out.activityType = activityOf(toks);
    if (toks.size() >= 2 && upper(toks[0].text) == "CREATE") {
        for (const auto& t : toks) {
            const std::string u = isName(t) ? upper(t.text) : "";
            if (u == "TABLE") return createTable(statement);
            if (u == "VIEW" || u == "INDEX" || t.kind == Token::Punct) break;
        }
    }
    const std::string first = toks.empty() ? "" : upper(toks[0].text);
    if (!store && (first == "INSERT" || first == "INS")) {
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
    if (!trim(std::string_view(tail)).empty()) {
        out.failure = DbError{3706, "Syntax error: one statement at a time."};
        return out;
    }

    // The column each marker stands for, where the statement makes it plain.
    const size_t markers = static_cast<size_t>(sqlite3_bind_parameter_count(raw));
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
            for (const auto& c : table(tableName)) names.push_back(c.name);
        }
        if (i < toks.size() && upper(toks[i].text) == "VALUES" && i + 1 < toks.size() && toks[i + 1].text == "(") {
            size_t marker = 0, item = 0, itemTokens = 0;
            bool itemIsMarker = false;
            int depth = 0;
            for (size_t k = 0; k < i; ++k)
                if (toks[k].kind == Token::Marker) ++marker;
            auto finishItem = [&] {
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
            const size_t m = marker++;
            if (m >= markers || targets[m] || k < 2 || !isName(toks[k - 2]) || toks[k - 1].kind != Token::Punct) continue;
            if (std::find(std::begin(comparisons), std::end(comparisons), toks[k - 1].text) == std::end(comparisons)) continue;
            for (const auto& t : referenced)
                if (auto c = column(t, toks[k - 2].text)) {
                    targets[m] = c;
                    break;
                }
        }
    }

    std::vector<std::vector<Scalar>> results;
    const int resultColumns = sqlite3_column_count(raw);
    const size_t passes = std::max<size_t>(rows.size(), 1);
    // Several rows of one request are stored all or none.
    struct Savepoint {
        sqlite3* db;
        bool active;
        bool done = false;
        Savepoint(sqlite3* d, bool on) : db(d), active(on) {
            if (active) sqlite3_exec(db, "SAVEPOINT vm_rows", nullptr, nullptr, nullptr);
        }
        void release() {
            if (active) sqlite3_exec(db, "RELEASE vm_rows", nullptr, nullptr, nullptr);
            done = true;
        }
        ~Savepoint() {
            if (active && !done) sqlite3_exec(db, "ROLLBACK TO vm_rows; RELEASE vm_rows", nullptr, nullptr, nullptr);
        }
    } savepoint(m_db, passes > 1);
    for (size_t r = 0; r < passes; ++r) {
        out.failedRow = r;
        sqlite3_reset(raw);
        sqlite3_clear_bindings(raw);
        const size_t given = rows.empty() ? 0 : rows[r].size();
        if (given != markers) {
            out.failure = DbError{3939, "There is a mismatch between the number of parameters specified (" + std::to_string(given) +
                                            ") and the number of parameters required (" + std::to_string(markers) + ")."};
            return out;
        }
        for (size_t m = 0; m < markers; ++m) {
            auto v = fromWire(rows[r][m]);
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
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            std::vector<Scalar> row;
            for (int c = 0; c < resultColumns; ++c) row.push_back(fromColumn(raw, c));
            results.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) {
            out.failure = mapError(m_db, rc);
            return out;
        }
        if (resultColumns == 0) out.activityCount += static_cast<uint64_t>(sqlite3_changes(m_db));
    }
    sqlite3_reset(raw);
    savepoint.release();
    out.failedRow = 0;
    if (out.activityType == 10 && toks.size() >= 3) {
        // The catalogue follows the tables that SQLite dropped.
        for (auto it = m_tables.begin(); it != m_tables.end();) {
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
        const char* tableName = sqlite3_column_table_name(raw, c);
        const char* origin = sqlite3_column_origin_name(raw, c);
        const SqlColumn* declared = tableName && origin ? column(tableName, origin) : nullptr;
        if (declared) {
            col.type = declared->type;
        } else {
            std::vector<Scalar> values;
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
            lobTypes[c] = t;
            t = ColumnType{locator, kLocatorBytes, 0, 0, 0, false, "LOCATOR(" + t.name + ")"};
        }
    }
    for (const auto& row : results) {
        Bytes body;
        ByteWriter w(body);
        const size_t n = out.columns.size();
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
                    body[c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
                    w.u16(0);
                    continue;
                }
                w.u16(static_cast<uint16_t>(kLocatorBytes));
                w.bytes(newLocator(lobTypes[c].code, text->s));
                continue;
            }
            auto v = canonical(out.columns[c].type, row[c], out.columns[c].name);
            if (!v) {
                out.failure = v.error();
                out.columns.clear();
                out.rows.clear();
                return out;
            }
            if (v->isNull()) body[c / 8] |= static_cast<uint8_t>(0x80 >> (c % 8));
            if (auto e = encodeValue(w, out.columns[c].type, *v); !e) {
                out.failure = e.error();
                out.columns.clear();
                out.rows.clear();
                return out;
            }
        }
        out.rows.push_back(std::move(body));
    }
    out.activityCount = out.rows.size();
    return out;
}

}  // namespace vellamar::gateway
