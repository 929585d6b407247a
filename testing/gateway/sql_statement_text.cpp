// The text of a statement for the tables: its tokens, the kind of activity it is, and the same
// statement in the words SQLite knows.
#include "testing/gateway/sql_engine.hpp"

#include <cctype>

#include "testing/gateway/sql_engine_internal.hpp"

namespace vellamar::gateway {

namespace {

using sqltext::upper;

}  // namespace

namespace sql_engine_detail {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 can have as char.
std::string lower(std::string_view s) {
    std::string u(s);
    for (auto& ch : u) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return u;
}

// Offsets are bytes into s with end exclusive, and they include the quotes that text leaves out.
// In a <> 'it''s' the string token has the text it's and covers bytes 5 to 12. Nothing is rejected
// here; malformed text is left for SQLite to refuse.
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
            // An unclosed comment swallows the rest of the statement.
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (ch == '\'' || ch == '"') {
            Token t{ch == '\'' ? Token::String : Token::Quoted, {}, i, 0};
            ++i;
            while (i < s.size()) {
                if (s[i] == ch) {
                    // A doubled quote stands for one quote character and does not end the token.
                    // Without a closing quote the token runs to the end of the text.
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
            // Letters and dots are taken too, so 1.5 and 0x1F are one token each. 1e-5 comes out
            // in three pieces, which does not alter the SQL because toSqlite copies by offset.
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
            // Two-character operators stay whole so that run can compare the single token before a
            // marker with >= or <>.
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

uint16_t activityOf(const std::vector<Token>& toks) {
    // Gives an empty string past the end or for a token that is no name, so short statements need
    // no length checks below.
    auto word = [&](size_t i) { return i < toks.size() && isName(toks[i]) ? upper(toks[i].text) : std::string(); };
    const std::string first = word(0);
    if (first == "SELECT" || first == "WITH" || first == "VALUES") return 1;
    if (first == "INSERT") return 2;
    if (first == "UPDATE") return 3;
    if (first == "DELETE") return 5;
    if (first == "ALTER") return 7;
    const std::string second = word(1);
    // UNIQUE counts as an index because CREATE UNIQUE INDEX has it in second place. Other forms of
    // CREATE fall to 6, and other forms of DROP to 10, the value on which run brings its catalogue
    // up to date.
    if (first == "CREATE") return second == "VIEW" ? 8 : second == "INDEX" || second == "UNIQUE" ? 17 : 6;
    if (first == "DROP") return second == "VIEW" ? 11 : second == "INDEX" ? 13 : 10;
    return 29;
}

// The database's abbreviations and literals that SQLite does not know, in SQLite's words.
std::string toSqlite(std::string_view statement, const std::vector<Token>& toks) {
    std::string out;
    size_t copied = 0;
    // Copies the untouched text before the token, then the substitute, and moves past the token.
    // Tokens must be replaced from left to right. Markers are never replaced, so the order run
    // counts in the original tokens is also SQLite's parameter order.
    auto replace = [&](const Token& t, std::string_view with) {
        out.append(statement.substr(copied, t.begin - copied));
        out.append(with);
        copied = t.end;
    };
    for (size_t i = 0; i < toks.size(); ++i) {
        const Token& t = toks[i];
        // Quoted names and string contents are left alone, so a column called "DATE" keeps its
        // name.
        if (t.kind != Token::Word) continue;
        const std::string u = upper(t.text);
        if (i == 0 && u == "SEL") replace(t, "SELECT");
        else if (i == 0 && u == "UPD") replace(t, "UPDATE");
        else if (i == 0 && (u == "INS" || u == "INSERT")) {
            // SQLite requires INTO, so INS t VALUES (1) becomes INSERT INTO t VALUES (1). DELETE
            // gets its FROM in the same way below.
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
                // The string was consumed together with the word DATE, so the loop steps over it.
                ++i;
            } else {
                // A text that is not a valid date loses only the keyword, and the plain string is
                // what SQLite compares.
                replace(t, "");
            }
        } else if ((u == "TIME" || u == "TIMESTAMP") && i + 1 < toks.size() && toks[i + 1].kind == Token::String) {
            // SQLite has no such typed literals, so TIME '10:00:00' is passed on as the string
            // alone.
            replace(t, "");
        } else if (u == "ALL" && i + 1 == toks.size() && upper(toks[0].text).starts_with("DEL")) {
            // DEL t ALL has no counterpart in SQLite, where a DELETE without WHERE already empties
            // the table. The word is dropped only as the last token, so ALL elsewhere keeps its
            // meaning.
            replace(t, "");
        }
    }
    // With no replacement made, copied is still 0 and the whole statement is returned unchanged.
    out.append(statement.substr(copied));
    return out;
}

}  // namespace sql_engine_detail

}  // namespace vellamar::gateway
