// Reading the host's JSON objects and writing them back in the compact sorted form.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar::capi {

// Reads `text` as one JSON object and sets each of its members in `into` (an object), replacing
// members of the same name whole. Text that is not valid UTF-8, not valid JSON or not an object at
// the top fails with the reader's text; a key repeated within the text keeps its last value.
Status readJSONObjectInto(nlohmann::json& into, std::string_view text);

// The two objects combined, the second's members winning, as compact sorted JSON.
Result<std::string> combineJSON(std::string_view first, std::string_view second);

// `text`'s object over the defaults (each a JSON string value): defaults whose exact key the text
// lacks stay. Compact sorted JSON.
Result<std::string> addDefaultValuesToJSON(std::string_view text, const std::map<std::string, std::string>& defaults);

}  // namespace vellamar::capi
