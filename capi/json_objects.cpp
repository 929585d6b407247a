#include "capi/json_objects.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace vellamar::capi {

namespace {

// The reader takes a bare "-0" for the integer 0, while the numbers of these objects are doubles
// and a negative zero must come back as one. Such a number outside the strings is spelled "-0.0"
// for the reader; nullopt when the text holds none.
std::optional<std::string> negativeZerosAsDoubles(std::string_view text) {
    std::optional<std::string> out;
    size_t copied = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
        const size_t end = i + 2;
        if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E' || (text[end] >= '0' && text[end] <= '9')))
            continue;
        if (!out) out.emplace();
        out->append(text.substr(copied, end - copied)).append(".0");
        copied = end;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

}  // namespace

Status readJSONObjectInto(nlohmann::json& into, std::string_view text) {
    const auto spelled = negativeZerosAsDoubles(text);
    auto read = readJSONText(spelled ? std::string_view(*spelled) : text, kMaxJSONDepth, JSONReaderMessage::Whole);
    if (!read) {
        // A syntax error names the caller's own text and positions, not those of the respelling.
        if (spelled)
            if (auto asWritten = readJSONText(text, kMaxJSONDepth, JSONReaderMessage::Whole); !asWritten)
                return fail(asWritten.error());
        return fail(read.error());
    }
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
