// The reader of JSON documents from outside: nesting is bounded before anything recurses over the
// value, and a syntax error comes back as the reader's own message.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "common/error.hpp"

namespace vellamar {

// What of the reader's message a syntax error keeps. The message ends by quoting the text last
// read; where that may be part of a secret (a token, a private key), it is left out and only the
// position stays.
enum class JSONReaderMessage { Whole, WithoutLastRead };

// The document in `text`, nested at most `maxDepth` deep. Deeper nesting fails with
// "json: exceeded max depth"; a syntax error with the reader's message, made valid UTF-8.
Result<nlohmann::json> readJSONText(std::string_view text, int maxDepth, JSONReaderMessage message);

}  // namespace vellamar
