#include "capi/json_objects.hpp"

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace vellamar::capi {

Status readJSONObjectInto(nlohmann::json& into, std::string_view text) {
    auto read = readJSONText(text, kMaxJSONDepth, JSONReaderMessage::Whole);
    if (!read) return fail(read.error());
    nlohmann::json& doc = *read;
    if (!doc.is_object())
        return fail(Error::fromText(formatText("json: cannot read %v as an object", std::string_view(doc.type_name()))));
    for (auto it = doc.begin(); it != doc.end(); ++it) into[it.key()] = std::move(it.value());
    return {};
}

Result<std::string> combineJSON(std::string_view first, std::string_view second) {
    nlohmann::json map = nlohmann::json::object();
    if (auto st = readJSONObjectInto(map, first); !st) return fail(st.error());
    if (auto st = readJSONObjectInto(map, second); !st) return fail(st.error());
    return writeJSON(map);
}

Result<std::string> addDefaultValuesToJSON(std::string_view text, const std::map<std::string, std::string>& defaults) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [key, value] : defaults) map[key] = value;
    if (auto st = readJSONObjectInto(map, text); !st) return fail(st.error());
    return writeJSON(map);
}

}  // namespace vellamar::capi
