// HELP SESSION: the state of the application's session that bulk jobs copy to their own sessions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace vellamar::driver {

// One column value of a plain result row: null, or a plain value.
using HelpSessionValue = std::variant<std::monostate, std::string, int64_t, double, Bytes>;

// The part of a query result that reading HELP SESSION needs.
class HelpSessionRows {
public:
    virtual ~HelpSessionRows() = default;
    virtual size_t columnCount() const = 0;
    // Fills one value per column; the end-of-data marker when no row is left.
    virtual Status next(std::vector<HelpSessionValue>& values) = 0;
    virtual Status close() = 0;
};

// The connection's query operation, with no bound values.
class HelpSessionQuery {
public:
    virtual ~HelpSessionQuery() = default;
    virtual Result<std::unique_ptr<HelpSessionRows>> query(const Context& ctx, std::string_view text) = 0;
};

inline constexpr std::string_view kHelpSessionRequest =
    "{fn vellamar_rpo(E)}{fn vellamar_fake_result_sets_off}{fn vellamar_values_off}HELP SESSION";

struct HelpSessionRow {
    std::vector<HelpSessionValue> values;
    std::optional<Error> err;  // none for a row, the end-of-data marker, or the failure
};

HelpSessionRow executeHelpSession(HelpSessionQuery& con, const Context& ctx);

// Transaction query band, session query band, and an always empty third text.
std::array<std::string, 3> getQueryBandFromHelpSessionResult(std::span<const HelpSessionValue> row);
bool getUnicodePassThroughFromHelpSessionResult(std::span<const HelpSessionValue> row);

}  // namespace vellamar::driver
