#include "capi/json_objects.hpp"

#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"

namespace vellamar::capi {

namespace {

struct TooDeep {};

}  // namespace

Status readJSONObjectInto(nlohmann::json& into, std::string_view text) {
    nlohmann::json doc;
    try {
        nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxJSONDepth) throw TooDeep{};
            return true;
        };
        doc = nlohmann::json::parse(text.begin(), text.end(), limitDepth);
    } catch (const nlohmann::json::exception& e) {
        // The reader quotes the offending input, which may be the very bytes that are not UTF-8.
        return fail(Error::fromText(toValidUTF8(e.what())));
    } catch (const TooDeep&) {
        return fail(Error::fromText("json: exceeded max depth"));
    }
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
