// What the files of the emulator's tables share: the tokens of a statement, the statement as
// SQLite reads it, and SQLite's failures in the database's codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testing/gateway/sql_types.hpp"

struct sqlite3;

namespace vellamar::gateway::sql_engine_detail {

std::string lower(std::string_view s);

struct Token {
    enum Kind { Word, Quoted, String, Number, Punct, Marker } kind;
    std::string text;  // words as written, quoted names and strings without their quotes
    size_t begin = 0, end = 0;
};

std::vector<Token> tokenize(std::string_view s);
bool isName(const Token& t);
uint16_t activityOf(const std::vector<Token>& toks);
std::string toSqlite(std::string_view statement, const std::vector<Token>& toks);
DbError mapError(sqlite3* db, int rc);

}  // namespace vellamar::gateway::sql_engine_detail
