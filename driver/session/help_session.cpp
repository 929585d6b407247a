/*
 * Runs the HELP SESSION request, keeps its first row and picks session settings out of that row by
 * fixed column positions. executeHelpSession does the query and reports failure inside its result;
 * the two getters work on the row's values alone. A column that is absent, null or not a text
 * reads as empty, so the getters then give empty texts or false instead of an error.
 */
#include "driver/session/help_session.hpp"

#include <cctype>

namespace vellamar::driver {

namespace {

// Column positions count from 1; columnText subtracts 1 for the index.
constexpr size_t kQueryBandColumn = 44;
constexpr size_t kUnicodePassThroughColumn = 125;

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The text of a 1-based column; empty for a short row, a null or a value that is not a text.
std::string_view columnText(std::span<const HelpSessionValue> row, size_t column) {
    if (row.size() < column) return {};
    const auto* text = std::get_if<std::string>(&row[column - 1]);
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

HelpSessionRow executeHelpSession(HelpSessionQuery& con, const Context& ctx) {
    HelpSessionRow out;
    auto rows = con.query(ctx, kHelpSessionRequest);
    if (!rows) {
        out.err = rows.error();
        return out;
    }
    out.values.resize((*rows)->columnCount());
    // Only one row is fetched. Its status is kept in `err` before the rows are closed, and the
    // close runs whether or not the fetch succeeded.
    if (auto st = (*rows)->next(out.values); !st) out.err = st.error();
    (void)(*rows)->close();
    return out;
}

std::array<std::string, 3> getQueryBandFromHelpSessionResult(std::span<const HelpSessionValue> row) {
    static constexpr std::string_view kTransaction = "=T> ";
    static constexpr std::string_view kSession = "=S> ";
    std::string_view band = columnText(row, kQueryBandColumn);
    size_t t = band.find(kTransaction);
    size_t s = band.find(kSession);
    std::string_view txn, session;
    // With a single marker, its band runs to the end of the text.
    if (t != std::string_view::npos && s == std::string_view::npos) {
        txn = band.substr(t + kTransaction.size());
    } else if (t == std::string_view::npos && s != std::string_view::npos) {
        session = band.substr(s + kSession.size());
    } else if (t != std::string_view::npos && s != std::string_view::npos) {
        // Two markers of the same length cannot start at the same place.
        if (t > s) {
            // The later marker's band runs to the end, the earlier one's stops where the later
            // marker starts. "=T> a=1; =S> b=2;" has t = 0 and s = 9, so the other branch takes
            // "b=2;" from 13 and "a=1; " from 4 to 9, trimmed on return.
            txn = band.substr(t + kTransaction.size());
            size_t from = s + kSession.size();
            session = from <= t ? band.substr(from, t - from) : std::string_view();
        } else {
            session = band.substr(s + kSession.size());
            size_t from = t + kTransaction.size();
            txn = from <= s ? band.substr(from, s - from) : std::string_view();
        }
    }
    return {std::string(trimSpace(txn)), std::string(trimSpace(session)), std::string()};
}

bool getUnicodePassThroughFromHelpSessionResult(std::span<const HelpSessionValue> row) {
    // An empty value matches neither form below, so a short row means false.
    std::string_view v = trimSpace(columnText(row, kUnicodePassThroughColumn));
    // U+017F (long s) folds to s as well.
    return (v.size() == 1 && std::toupper(static_cast<unsigned char>(v[0])) == 'S') || v == "\xC5\xBF";
}

}  // namespace vellamar::driver
