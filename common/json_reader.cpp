#include "common/json_reader.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "common/json_writer.hpp"

namespace vellamar {

namespace {

// Thrown by the depth check to stop the reader at once; caught right below.
struct JSONTooDeep {};

}  // namespace

Result<nlohmann::json> readJSONText(std::string_view text, int maxDepth, JSONReaderMessage message) {
    nlohmann::json doc;
    try {
        nlohmann::json::parser_callback_t limitDepth = [maxDepth](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > maxDepth) throw JSONTooDeep{};
            return true;
        };
        doc = nlohmann::json::parse(text.begin(), text.end(), limitDepth);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        if (message == JSONReaderMessage::WithoutLastRead)
            if (size_t at = what.find("; last read:"); at != std::string::npos) what.resize(at);
        // The reader quotes the offending input, which may be the very bytes that are not UTF-8.
        return fail(Error::fromText(toValidUTF8(what)));
    } catch (const JSONTooDeep&) {
        return fail(Error::fromText("json: exceeded max depth"));
    }
    return doc;
}

}  // namespace vellamar
