#include "driver/session/conparams.hpp"

#include <nlohmann/json.hpp>

namespace vellamar::driver {

Result<ConParams> ParseConParams(std::string_view json) {
    auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail(Error::fromText("connection parameters are not a JSON object"));
    return ConParams{};
}

}  // namespace vellamar::driver
