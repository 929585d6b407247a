/*
 * Plays the server's side of a bulk load for tests: it answers the load's statements and data
 * messages and keeps the state of each load between them. BEGIN LOADING registers a load under its
 * table and its two error tables, USING with its INSERT then gives it a field layout and an insert
 * text, and only after that can data messages be taken. Rows arrive on other connections than the
 * statements, so both sides find the load through the LSN of the control session. END LOADING
 * stops the load but keeps its record, so that the error tables can still be queried and dropped.
 * An empty optional means that the text or message is not one answered here, while a refusal is a
 * statement with a failure code.
 */
#include "testing/gateway/bulk_loading.hpp"

#include <algorithm>
#include <cctype>

#include "testing/gateway/messages.hpp"

namespace vellamar::gateway {

namespace {

constexpr uint16_t kStatementInfo = 169, kStatementInfoEnd = 170;
constexpr uint16_t kInsertActivity = 2, kSelectActivity = 1;

// The cast to unsigned char is needed because std::tolower is undefined for a negative char, which
// a byte above 127 may be.
std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// substr clips at the end of the text, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void skipSpace(std::string_view s, size_t& at) {
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
}

// A name, quoted ("a""b") or not, with its qualifiers: the parts in order; `at` moves past it.
std::vector<std::string> parseName(std::string_view s, size_t& at) {
    // For `db . "a""b" (x)` the parts are `db` and `a"b`, and `at` ends right behind the closing
    // quote. A quoted part may hold blanks, dots and brackets; an unquoted one ends at them.
    std::vector<std::string> parts;
    for (;;) {
        skipSpace(s, at);
        std::string part;
        if (at < s.size() && s[at] == '"') {
            ++at;
            while (at < s.size()) {
                if (s[at] == '"') {
                    // A doubled quote stands for one quote inside the name; a single one closes
                    // the part. Without a closing quote the part runs to the end of the text.
                    if (at + 1 < s.size() && s[at + 1] == '"') {
                        part += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                part += s[at++];
            }
        } else {
            while (at < s.size() && !std::isspace(static_cast<unsigned char>(s[at])) && s[at] != '.' && s[at] != '(' &&
                   s[at] != ',' && s[at] != ')')
                part += s[at++];
        }
        // Nothing readable here ends the name: the end of the text, a bracket, a comma or an empty
        // pair of quotes. Callers take an empty result as "no name".
        if (part.empty()) break;
        parts.push_back(part);
        // Looks for the dot with a copy of the position, so blanks behind the last part are not
        // consumed. nameAt cuts the written name at `at` and would otherwise include them.
        size_t look = at;
        skipSpace(s, look);
        if (look < s.size() && s[look] == '.') {
            at = look + 1;
            continue;
        }
        break;
    }
    return parts;
}

// The name as written, from `at` to its end, and the SQLite table it stands for.
struct NameRef {
    // Keeps quotes and qualifiers. It goes into failure texts and is the key of m_errorTables, so
    // a later statement must spell an error table just as BEGIN LOADING did.
    std::string written;
    std::string table;  // lower case, without the database
};
// `"DB"."Tab" ERRORFILES` gives `"DB"."Tab"` as written and `tab` as the table. As the qualifier
// is dropped, equal table names in two databases mean the same table and the same load.
std::optional<NameRef> nameAt(std::string_view s, size_t& at) {
    skipSpace(s, at);
    const size_t start = at;
    auto parts = parseName(s, at);
    if (parts.empty()) return std::nullopt;
    return NameRef{std::string(s.substr(start, at - start)), lower(parts.back())};
}

// A refusal that is itself the answer. Returning an empty optional instead would say that the
// statement was not recognised.
EngineStatement failure(uint16_t code, std::string text) {
    EngineStatement s;
    s.failureCode = code;
    s.failureText = std::move(text);
    return s;
}

ColumnType typeOf(uint16_t code, uint64_t bytes, const char* name) {
    ColumnType t;
    t.code = code;
    t.byteCount = bytes;
    t.name = name;
    return t;
}

// The low bit of the type code marks a nullable column, as in statementInfoItem, so result columns
// built here are declared nullable. The length field has 16 bits and is capped: 70000 bytes are
// sent as 65535, while `declared` keeps the full count.
EngineColumn column(std::string name, const ColumnType& t) {
    EngineColumn c;
    c.name = std::move(name);
    c.type = static_cast<uint16_t>(t.code | 1);
    c.lengthField = static_cast<uint16_t>(std::min<uint64_t>(t.byteCount, 65535));
    c.declared = t;
    return c;
}

// The leading zero byte holds the null bits of a one-column record: no bit set, so the value is
// present.
Bytes bigintRecord(int64_t v) {
    Bytes b;
    ByteWriter w(b);
    w.u8(0);
    w.u64(static_cast<uint64_t>(v));
    return b;
}

// The length counts bytes and has 16 bits, so the text must not exceed 65535 bytes.
Bytes text16(std::string_view s) {
    Bytes b;
    ByteWriter w(b);
    w.u16(static_cast<uint16_t>(s.size()));
    w.text(s);
    return b;
}

// The row number that ends a row's data: 'hhhhhhhh'xb in a query.
std::optional<int64_t> rowNumberLiteral(std::string_view s) {
    // `at` is the closing quote, so the eight digits start at `at - 8` and the opening quote must
    // be at `at - 9`; the test against 9 keeps these from wrapping below zero. '0000001F'xb gives
    // 31. The value is read into 64 bits, so 'FFFFFFFF'xb is 4294967295 and not negative. Digits
    // that cannot be converted end in the catch.
    auto at = s.find("'xb");
    if (at == std::string_view::npos || at < 9 || s[at - 9] != '\'') return std::nullopt;
    try {
        return std::stoll(std::string(s.substr(at - 8, 8)), nullptr, 16);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// Describes one column or parameter as a length-prefixed item. The body is built first because the
// header in front of it carries its size. The fields have no tags, so the order of the writes is
// the format: moving or dropping one shifts what a reader finds in all that follow.
Bytes statementInfoItem(StatementInfoUse use, std::string_view database, std::string_view table, std::string_view column,
                        uint16_t position, const ColumnType& t, bool nullable) {
    const bool parameter = use == StatementInfoUse::Parameter;
    const bool character = t.code == dtype::Char || t.code == dtype::Varchar || t.code == dtype::LongVarchar ||
                           t.code == dtype::Clob || t.code == dtype::Json || t.code == dtype::Xml;
    const bool numeric = t.code == dtype::Integer || t.code == dtype::Bigint || t.code == dtype::Smallint ||
                         t.code == dtype::Byteint || t.code == dtype::Float || t.code == dtype::Decimal || t.code == dtype::Number;
    Bytes item;
    ByteWriter w(item);
    for (std::string_view text : {database, table, column}) w.bytes(text16(text));
    w.u16(position);
    for (std::string_view text : {std::string_view(), column, std::string_view(), std::string_view()}) w.bytes(text16(text));
    // Nullability goes out three times: as two flags here and as the low bit of the type code
    // below. The three must agree.
    const char yn = nullable ? 'Y' : 'N';
    for (char flag : {'N', parameter ? 'Y' : 'N', yn, yn, 'Y', 'Y'}) w.u8(static_cast<uint8_t>(flag));
    w.u16(static_cast<uint16_t>(t.code | (nullable ? 1 : 0)));
    w.u16(0);
    w.bytes(text16(""));
    w.bytes(text16(""));
    w.u64(t.byteCount);
    w.u16(t.precision);
    w.u16(t.intervalDigits);
    w.u16(t.scale);
    w.u8(character ? 1 : 0);
    // The byte count is repeated for character types only: a VARCHAR of 10 bytes writes 1 and 10
    // here, an INTEGER writes 0 and 0.
    w.u64(character ? t.byteCount : 0);
    for (char flag : {'N', numeric && !parameter ? 'Y' : 'N', 'N', 'N', 'N', 'Y'}) w.u8(static_cast<uint8_t>(flag));
    w.u8(parameter ? 1 : 0);  // an input parameter
    Bytes out;
    ByteWriter ow(out);
    ow.u16(1);  // full content
    ow.u16(static_cast<uint16_t>(use));
    // Counts the body alone, without the six header bytes, and must fit 16 bits.
    ow.u16(static_cast<uint16_t>(item.size()));
    ow.bytes(item);
    return out;
}

// Finds the LSN of the control session that this connection holds open. Ended sessions are passed
// over, so a connection whose control session is gone counts as having none.
std::optional<uint32_t> BulkLoading::controlOf(uint64_t connection) const {
    if (!m_utility) return std::nullopt;
    for (const auto& [lsn, c] : m_utility->controls())
        if (static_cast<uint64_t>(c.connection) == connection && !c.ended) return lsn;
    return std::nullopt;
}

// Finds the control session that a data connection belongs to. The LSN returned is that of the
// control session, which is what leads loadOfControl from a data message to the load begun on
// another connection.
std::optional<uint32_t> BulkLoading::rushfillMemberOf(uint64_t connection) const {
    if (!m_utility) return std::nullopt;
    for (const auto& [lsn, c] : m_utility->controls())
        for (const auto& m : c.members)
            if (static_cast<uint64_t>(m.connection) == connection && !m.ended && lower(m.partition) == "rushfill") return lsn;
    return std::nullopt;
}

// A load that has seen END LOADING is not returned although it is still in the map; late data or a
// second END LOADING is then refused.
std::shared_ptr<BulkLoading::Load> BulkLoading::loadOfControl(uint32_t lsn) const {
    for (const auto& [table, load] : m_loads)
        if (load->lsn == lsn && load->loading) return load;
    return nullptr;
}

// Describes the markers of an INSERT without running it. Its answer carries parameter descriptions
// and no rows; a text that is not an INSERT INTO is left unanswered.
std::optional<EngineStatement> BulkLoading::prepare(const std::string& bare) {
    const std::string u = sqltext::upper(bare);
    if (!startsWith(u, "INSERT")) return std::nullopt;
    // The offset found in the uppercased copy is used on the original text, which holds only as
    // long as uppercasing keeps the length.
    size_t at = u.find("INTO");
    if (at == std::string::npos) return std::nullopt;
    at += 4;
    skipSpace(bare, at);
    const size_t start = at;
    auto parts = parseName(bare, at);
    (void)start;
    if (parts.empty()) return std::nullopt;
    auto columns = m_sql.table(lower(parts.back()));
    if (columns.empty()) return failure(3807, "Object '" + parts.back() + "' does not exist.");
    // An explicit column list names the targets of the markers; else the table's columns in order.
    std::vector<SqlColumn> targets;
    skipSpace(bare, at);
    if (at < bare.size() && bare[at] == '(') {
        ++at;
        for (;;) {
            auto name = parseName(bare, at);
            if (name.empty()) break;
            // Names are compared in lower case on both sides, so a column matches whatever its
            // case or quotes in the statement.
            auto it = std::find_if(columns.begin(), columns.end(), [&](const SqlColumn& c) { return lower(c.name) == lower(name.back()); });
            if (it == columns.end()) return failure(5628, "Column " + name.back() + " not found in " + parts.back() + ".");
            targets.push_back(*it);
            skipSpace(bare, at);
            if (at < bare.size() && bare[at] == ',') {
                ++at;
                continue;
            }
            break;
        }
    } else {
        targets = columns;
    }
    const size_t markers = SqlEngine::countMarkers(bare);
    // Takes the part right before the table name: A.B.T gives B. An unqualified name gets a fixed
    // database name.
    const std::string database = parts.size() > 1 ? parts[parts.size() - 2] : "vellamar";
    Bytes info;
    // The markers are paired with the targets by place, up to the shorter of the two: for `(b, a)
    // VALUES (?, ?)` column b is described as position 1 and a as position 2.
    for (size_t i = 0; i < markers && i < targets.size(); ++i) {
        const Bytes item = statementInfoItem(StatementInfoUse::Parameter, database, parts.back(), targets[i].name,
                                             static_cast<uint16_t>(i + 1), targets[i].type, targets[i].nullable);
        info.insert(info.end(), item.begin(), item.end());
    }
    EngineStatement s;
    s.activityType = kInsertActivity;
    if (!info.empty()) {
        s.extraParcels.push_back(makeParcel(kStatementInfo, info));
        s.extraParcels.push_back(makeParcel(kStatementInfoEnd, {}));
    }
    return s;
}

// Recognises a statement by the start of its uppercased text, then reads names from `bare` at the
// same offsets so that their case survives. The start offsets in the branches are the lengths of
// the matched prefixes, such as 14 for "BEGIN LOADING ", and must change along with them.
std::optional<EngineStatement> BulkLoading::statement(uint64_t connection, const std::string& bare, const Bytes& options) {
    // An 'S' in the second option byte asks for the description only. This test comes first, so a
    // statement sent that way never changes a load.
    if (options.size() > 1 && options[1] == 'S') return prepare(bare);
    const std::string u = sqltext::upper(bare);
    EngineStatement ok;
    // These statements and those of the next test touch no state; the default answer reports
    // success.
    if (startsWith(u, "SET SESSION DATEFORM") || startsWith(u, "CHECKPOINT LOADING END")) return ok;

    if (startsWith(u, "SET QUERY_BAND") || startsWith(u, "CHECK WORKLOAD FOR ") || startsWith(u, "SET SESSION CHARACTER SET"))
        return ok;
    if (u == "CHECK WORKLOAD END") {
        ok.activityType = kSelectActivity;
        ok.columns = {column("Verdict", typeOf(dtype::Varchar, 1, "VARCHAR")),
                      column("Sessions", typeOf(dtype::Integer, 4, "INTEGER"))};
        // The record follows the columns above: a byte of null bits, the verdict behind its 16-bit
        // length, then the sessions in 32 bits. A verdict of one character makes 1 + 2 + 1 + 4 = 8
        // bytes.
        Bytes b;
        ByteWriter w(b);
        w.u8(0);
        w.u16(static_cast<uint16_t>(m_knobs.workloadVerdict.size()));
        w.text(m_knobs.workloadVerdict);
        w.u32(static_cast<uint32_t>(m_knobs.workloadSessions));
        ok.rows.push_back(std::move(b));
        ok.activityCount = 1;
        return ok;
    }

    // Syntax, the table's existence, a competing load and emptiness are all checked before the
    // load is created, so a refused BEGIN LOADING registers nothing.
    if (startsWith(u, "BEGIN LOADING ")) {
        size_t at = 14;
        auto target = nameAt(bare, at);
        skipSpace(bare, at);
        if (!target || !startsWith(sqltext::upper(bare.substr(at)), "ERRORFILES")) return failure(3706, "Syntax error: BEGIN LOADING.");
        at += 10;
        auto e1 = nameAt(bare, at);
        skipSpace(bare, at);
        if (at < bare.size() && bare[at] == ',') ++at;
        auto e2 = nameAt(bare, at);
        if (!e1 || !e2) return failure(3706, "Syntax error: BEGIN LOADING ERRORFILES.");
        if (m_sql.table(target->table).empty()) return failure(3807, "Object '" + target->written + "' does not exist.");
        // Zero stands for "no control session". The load stores it and later statements look it up
        // with the same fallback, so a load can also be run without one.
        const uint32_t lsn = controlOf(connection).value_or(0);
        if (auto it = m_loads.find(target->table); it != m_loads.end() && it->second->loading) {
            // A load whose control session is gone may be taken up again; a live one is another's.
            auto owner = m_utility ? m_utility->control(it->second->lsn) : std::nullopt;
            if (owner && !owner->ended && it->second->lsn != lsn)
                return failure(2652, "Operation not allowed: " + target->written + " is being Loaded.");
            // The load goes on as it stands: its counts, errors and layout stay, and the error
            // tables named in this statement are not used. It must return before the test for an
            // empty table, since rows may already have been stored.
            it->second->lsn = lsn;
            return ok;
        }
        // A load fills an empty table only: a rollback of it empties the table again.
        SqlOutcome rows = m_sql.run("SELECT 1 FROM " + target->table + " LIMIT 1", {});
        if (rows.failure) return failure(rows.failure->code, rows.failure->text);
        if (!rows.rows.empty()) return failure(2636, "Operation not allowed: " + target->written + " is not empty.");
        auto load = std::make_shared<Load>();
        load->table = target->table;
        load->quotedTable = target->written;
        load->error1 = e1->written;
        load->error2 = e2->written;
        load->lsn = lsn;
        // The load is shared by three entries, one under the lower-case table name and two under
        // the error tables as written. A new load replaces an ended one of the same table here,
        // while older error table names keep the earlier load alive.
        m_loads[target->table] = load;
        m_errorTables[load->error1] = load;
        m_errorTables[load->error2] = load;
        return ok;
    }

    // Reads the field list into local variables and stores it in the load at the end, so a syntax
    // error leaves an earlier layout untouched.
    if (startsWith(u, "USING ")) {
        auto load = loadOfControl(controlOf(connection).value_or(0));
        if (!load) return failure(2574, "Operation not allowed: no load was begun on this session.");
        size_t at = 6;
        std::vector<ParamDesc> fields;
        std::vector<std::string> names;
        for (;;) {
            auto name = parseName(bare, at);
            skipSpace(bare, at);
            if (name.empty() || at >= bare.size() || bare[at] != '(') return failure(3706, "Syntax error: USING clause.");
            // A type may have brackets of its own, so only the bracket that brings the depth back
            // to zero ends the field: `(VARCHAR(10))` yields VARCHAR(10).
            int depth = 0;
            const size_t open = at;
            for (; at < bare.size(); ++at) {
                if (bare[at] == '(') ++depth;
                if (bare[at] == ')' && --depth == 0) break;
            }
            const std::string typeText = sqltext::upper(bare.substr(open + 1, at - open - 1));
            ++at;
            auto type = parseColumnType(typeText);
            if (!type) return failure(3706, "Syntax error: USING type " + typeText + ".");
            ParamDesc d;
            d.type = type->first.code;
            d.byteCount = type->first.byteCount;
            d.precision = type->first.precision;
            d.scale = type->first.scale;
            d.intervalDigits = type->first.intervalDigits;
            fields.push_back(d);
            names.push_back(name.back());
            skipSpace(bare, at);
            if (at < bare.size() && bare[at] == ',') {
                ++at;
                continue;
            }
            break;
        }
        // The search starts behind the field list, so a quoted field name containing these words
        // is not mistaken for the INSERT.
        at = u.find("INSERT INTO", at);
        if (at == std::string::npos) return failure(3706, "Syntax error: USING without INSERT.");
        // The table name here is only stepped over; rows go to the table named in BEGIN LOADING.
        at += 11;
        (void)nameAt(bare, at);
        skipSpace(bare, at);
        std::vector<std::string> columns;
        if (at < bare.size() && bare[at] == '(') {
            ++at;
            for (;;) {
                auto name = parseName(bare, at);
                if (name.empty()) break;
                columns.push_back(name.back());
                skipSpace(bare, at);
                if (at < bare.size() && bare[at] == ',') {
                    ++at;
                    continue;
                }
                break;
            }
        }
        load->fields = std::move(fields);
        load->fieldNames = std::move(names);
        load->columns = columns;
        // Builds one marker for each listed column: a and b give `(a, b) VALUES (?, ?)`. The
        // statement's own VALUES part is not read, so the fields must come in the order of the
        // columns.
        std::string list, marks;
        for (const auto& c : columns) {
            list += (list.empty() ? "" : ", ") + c;
            marks += marks.empty() ? "?" : ", ?";
        }
        load->insertSql = "INSERT INTO " + load->table + " (" + list + ") VALUES (" + marks + ")";
        return ok;
    }

    if (u == "END LOADING") {
        auto load = loadOfControl(controlOf(connection).value_or(0));
        if (!load) return failure(2574, "Operation not allowed: no load was begun on this session.");
        // Only the flag changes. The entries in m_loads and m_errorTables stay, which keeps the
        // errors readable after the load has ended.
        load->loading = false;
        ok.activityCount = load->applied;
        return ok;
    }

    // The size test keeps the subtraction from wrapping on short texts. The closing ALL is not
    // passed on; the engine gets a plain DELETE.
    if (startsWith(u, "DELETE ") && u.size() > 4 && u.substr(u.size() - 4) == " ALL") {
        size_t at = 7;
        auto target = nameAt(bare, at);
        if (!target) return std::nullopt;
        SqlOutcome o = m_sql.run("DELETE FROM " + target->table, {}, true);
        if (o.failure) return failure(o.failure->code, o.failure->text);
        ok.activityCount = o.activityCount;
        return ok;
    }

    // A probe that can return no rows: its answer tells whether the table exists and is free. Only
    // a name with quotes is handled here, others are left unanswered.
    if (startsWith(u, "SELECT 1 FROM ") && u.size() > 10 && u.substr(u.size() - 10) == " WHERE 1=2") {
        size_t at = 14;
        auto target = nameAt(bare, at);
        if (!target || target->written.find('"') == std::string::npos) return std::nullopt;
        if (auto it = m_loads.find(target->table); it != m_loads.end() && it->second->loading)
            return failure(2652, "Operation not allowed: " + target->written + " is being Loaded.");
        if (m_sql.table(target->table).empty()) return failure(3807, "Object '" + target->written + "' does not exist.");
        ok.activityType = kSelectActivity;
        ok.columns.push_back(column("1", typeOf(dtype::Integer, 4, "INTEGER")));
        return ok;
    }

    if (startsWith(u, "DROP TABLE ")) {
        size_t at = 11;
        auto target = nameAt(bare, at);
        if (!target) return std::nullopt;
        auto it = m_errorTables.find(target->written);
        // A name with _ERR_ in it counts as an error table even when it is not registered, so
        // dropping it a second time reports a missing object. The drop of an ordinary table is
        // left unanswered.
        const bool errorTable = it != m_errorTables.end() || target->written.find("_ERR_") != std::string::npos;
        if (!errorTable) return std::nullopt;
        if (it == m_errorTables.end()) return failure(3807, "Object '" + target->written + "' does not exist.");
        // Scripted deadlocks: with dropBusy at 2 the next two drops fail and the third succeeds.
        // Drops of missing tables returned above and use up none.
        if (m_knobs.dropBusy > 0) {
            --m_knobs.dropBusy;
            return failure(2631, "Transaction ABORTed due to deadlock on " + target->written + ".");
        }
        m_errorTables.erase(it);
        ok.activityType = 18;
        return ok;
    }

    if (startsWith(u, "LOCKING ")) {
        size_t at = 8;
        auto target = nameAt(bare, at);
        if (!target) return std::nullopt;
        auto it = m_errorTables.find(target->written);
        // The name behind LOCKING alone selects the error table. Of the remaining text only
        // COUNT(*) and the row number literal are looked at.
        if (it == m_errorTables.end()) return failure(3807, "Object '" + target->written + "' does not exist.");
        Load& load = *it->second;
        const bool first = target->written == load.error1;
        // Without a literal the start is 0. '0000000A'xb limits the first error table to row
        // numbers from 10 on; the second table ignores it.
        const auto from = rowNumberLiteral(bare).value_or(0);
        ok.activityType = kSelectActivity;
        if (u.find("COUNT(*)") != std::string::npos) {
            int64_t n = 0;
            if (first) {
                // Counts this poll before comparing: with errorTable1VisibleAtPoll at 3 the first
                // two counts are 0 and the third shows the errors. Only the count is delayed, not
                // the row query below.
                ++load.error1Polls;
                if (load.error1Polls >= m_knobs.errorTable1VisibleAtPoll)
                    for (const auto& e : load.errors1) n += e.rowNumber >= from ? 1 : 0;
            } else {
                n = static_cast<int64_t>(load.errors2.size());
            }
            ok.columns.push_back(column("Count(*)", typeOf(dtype::Bigint, 8, "BIGINT")));
            ok.rows.push_back(bigintRecord(n));
            ok.activityCount = 1;
            return ok;
        }
        if (first) {
            ok.columns = {column("ErrorCode", typeOf(dtype::Integer, 4, "INTEGER")),
                          column("ErrorFieldName", typeOf(dtype::Varchar, 128, "VARCHAR")),
                          column("RowNumber", typeOf(dtype::Byte, 4, "BYTE"))};
            // Sorts a copy, so the load keeps its order of arrival. The stable sort leaves errors
            // with the same row number in that order.
            auto rows = load.errors1;
            std::stable_sort(rows.begin(), rows.end(), [](const ErrorRow1& a, const ErrorRow1& b) { return a.rowNumber < b.rowNumber; });
            for (const auto& e : rows) {
                if (e.rowNumber < from) continue;
                Bytes b;
                ByteWriter w(b);
                w.u8(0);
                w.u32(e.code);
                w.u16(static_cast<uint16_t>(e.field.size()));
                w.text(e.field);
                w.u32(static_cast<uint32_t>(e.rowNumber));
                ok.rows.push_back(std::move(b));
            }
        } else {
            auto cols = m_sql.table(load.table);
            for (const auto& c : cols) ok.columns.push_back(column(c.name, c.type));
            for (const Row& r : load.errors2) {
                // One null bit per column, rounded up to whole bytes: 9 columns take 2 bytes, and
                // a table without columns still gets 1. The space must be there before the values
                // are written behind it, as the loop sets bits by index.
                Bytes b((cols.size() + 7) / 8 + (cols.empty() ? 1 : 0), 0);
                ByteWriter w(b);
                for (size_t i = 0; i < cols.size(); ++i) {
                    // Stays null when the row is too short or the value cannot be converted to the
                    // column's type. Bits count from the top of each byte: the tenth column, i =
                    // 9, sets 0x40 in the second byte.
                    Scalar v;
                    if (i < r.size())
                        if (auto s = fromWire(r[i]))
                            if (auto c = canonical(cols[i].type, *s, cols[i].name)) v = *c;
                    if (v.isNull()) b[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
                    (void)encodeValue(w, cols[i].type, v);
                }
                ok.rows.push_back(std::move(b));
            }
        }
        ok.activityCount = ok.rows.size();
        return ok;
    }
    return std::nullopt;
}

// Counts the rows of a data message from its parcel headers alone, without decoding a row. It is
// limited to runs that do not store rows; with a store the rows have to go through data().
std::optional<EngineStatement> BulkLoading::acknowledge(uint64_t connection, const Bytes& msg) {
    constexpr size_t kHeader = 52;
    constexpr uint16_t kRequest = 1, kRunStartup = 2, kIndicData = 68, kIndicReq = 69, kMultipartIndicData = 142;
    if (m_store || msg.size() < kHeader) return std::nullopt;
    auto lsn = rushfillMemberOf(connection);
    if (!lsn) return std::nullopt;
    auto load = loadOfControl(*lsn);
    if (!load || load->fields.empty()) return std::nullopt;
    uint64_t rows = 0;
    ByteReader r(std::span<const uint8_t>(msg).subspan(kHeader));
    while (!r.atEnd()) {
        auto f = r.u16();
        auto n16 = r.u16();
        if (!f || !n16) return std::nullopt;
        size_t header = 4, total = *n16;
        // The high bit of the flavor marks the long form, where a 32-bit length follows and
        // replaces the 16-bit one. 0x8044 is thus flavor 68 with a header of 8 bytes instead of 4.
        if (*f & 0x8000) {
            auto n32 = r.u32();
            if (!n32) return std::nullopt;
            header = 8;
            total = *n32;
        }
        // The length includes the header, so a smaller one would wrap in the subtraction. A parcel
        // cut short also gives up here, before anything has been added to the load.
        if (total < header || !r.bytes(total - header)) return std::nullopt;
        const uint16_t flavor = *f & 0x7FFF;
        // A message that carries a request is not pure row data and is left unanswered, whatever
        // was counted so far.
        if (flavor == kRequest || flavor == kRunStartup || flavor == kIndicReq) return std::nullopt;
        if (flavor == kIndicData || flavor == kMultipartIndicData) ++rows;
    }
    if (rows == 0) return std::nullopt;
    EngineStatement s;
    s.activityType = kInsertActivity;
    s.activityCount = rows;
    load->applied += rows;
    // A scripted count changes only what the session is told; the load's own total keeps the
    // counted rows.
    if (auto scripted = m_utility ? m_utility->loadFaultCount(static_cast<int>(connection)) : std::nullopt) s.activityCount = *scripted;
    return s;
}

// Takes the rows of one message from a data session. All parcels are decoded before the first
// insert, so one that does not fit the layout fails the message without storing any of its rows.
std::optional<EngineStatement> BulkLoading::data(uint64_t connection, std::span<const std::span<const uint8_t>> parcels) {
    auto lsn = rushfillMemberOf(connection);
    if (!lsn) return std::nullopt;
    EngineStatement s;
    s.activityType = kInsertActivity;
    auto load = loadOfControl(*lsn);
    if (!load || load->fields.empty()) return failure(2574, "Operation not allowed: the load has no USING INSERT yet.");
    // A last field named exactly RowNumber is not a table column: its value identifies the row in
    // errors and is taken off before the insert.
    const bool numbered = !load->fieldNames.empty() && load->fieldNames.back() == "RowNumber";
    LoadMessage m;
    m.connection = static_cast<int>(connection);
    if (!m_store) {
        // Acknowledged without reading: the benchmarks measure the client.
        s.activityCount = parcels.size();
        load->applied += parcels.size();
        if (auto scripted = m_utility ? m_utility->loadFaultCount(static_cast<int>(connection)) : std::nullopt) s.activityCount = *scripted;
        return s;
    }
    std::vector<Row> good;
    good.reserve(parcels.size());
    // Where each stored row came from: its number and its data parcel, a view into the message.
    std::vector<std::pair<int32_t, std::span<const uint8_t>>> origin;
    origin.reserve(parcels.size());
    for (const auto& body : parcels) {
        auto row = decodeDataParcel(body, load->fields);
        if (!row) return failure(2673, "The source parcel length does not match data that was defined: " + row.error() + ".");
        int32_t number = 0;
        if (numbered) {
            const auto& v = row->back().bytes;
            // Reads four bytes with the highest first: 00 00 01 02 is row 258. A value of another
            // length leaves the number at 0.
            if (v.size() == 4) number = static_cast<int32_t>((uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3]);
            row->pop_back();
        }
        m.rowNumbers.push_back(number);
        if (m_knobs.rejectRows.contains(number)) {
            // The parcel is copied because `body` is a view into the message, while the error
            // record stays with the load.
            load->errors1.push_back({m_knobs.rejectCode, load->fieldNames.front(), Bytes(body.begin(), body.end()), number});
            continue;
        }
        // `good` and `origin` must grow together: the same index has to name a row and its parcel
        // when an insert fails below.
        good.push_back(std::move(*row));
        origin.emplace_back(number, body);
    }
    m_messages.push_back(std::move(m));
    uint64_t accepted = 0;
    size_t at = 0;
    std::vector<Row> rest;
    // Inserts the rows in one run and, when one is refused, works around it. With 5 rows and row 2
    // refused, rows 0 and 1 are run again by themselves, row 2 is recorded, and the loop goes on
    // with rows 3 and 4. Running the earlier rows again relies on a failed run having stored
    // nothing.
    while (at < good.size()) {
        // The rows after a refused one go again; the first attempt takes them all as they are.
        if (at > 0) rest.assign(good.begin() + static_cast<std::ptrdiff_t>(at), good.end());
        const std::vector<Row>& slice = at == 0 ? good : rest;
        SqlOutcome o = m_sql.run(load->insertSql, slice, true);
        if (!o.failure) {
            accepted += slice.size();
            load->applied += slice.size();
            break;
        }
        // Clamped to the slice so that the index is valid. As `at` then advances by at least one,
        // the loop ends.
        const size_t k = std::min(o.failedRow, slice.size() - 1);
        if (k > 0) {
            std::vector<Row> before(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(k));
            (void)m_sql.run(load->insertSql, before, true);
            accepted += k;
            load->applied += k;
        }
        if (o.failure->code == 2801) {
            // A duplicate key is found when the rows are applied: the session took the row.
            load->errors2.push_back(slice[k]);
            // The duplicate counts in the answer to the session but not in `applied`, so the total
            // reported by END LOADING leaves it out.
            ++accepted;
        } else {
            // `k` counts within the slice, which starts at `at`; `origin` covers the whole
            // message, hence the sum.
            const auto& [number, parcel] = origin[at + k];
            load->errors1.push_back({o.failure->code, load->fieldNames.front(), Bytes(parcel.begin(), parcel.end()), number});
        }
        at += k + 1;
    }
    // Rows put into the first error table are missing from this count: 5 rows with one of them
    // rejected are answered with 4.
    s.activityCount = accepted;
    if (auto scripted = m_utility ? m_utility->loadFaultCount(static_cast<int>(connection)) : std::nullopt) s.activityCount = *scripted;
    return s;
}

}  // namespace vellamar::gateway
