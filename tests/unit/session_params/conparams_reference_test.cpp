// The binding author's reference lists every connection parameter with its kind and default: the
// table there must be the driver's own table, key for key, in the same order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "driver/session/conparams.hpp"

namespace vellamar::driver {
namespace {

struct ReferenceRow {
    std::string key, kind, defaultValue;
};

std::string trimmedCell(std::string s) {
    const auto b = s.find_first_not_of(' ');
    const auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The rows of the first table under the heading "## Connection parameters".
std::vector<ReferenceRow> referenceTable(const std::string& path) {
    std::ifstream in(path);
    std::vector<ReferenceRow> rows;
    std::string line;
    bool inSection = false;
    bool inTable = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (inTable) break;
            inSection = line == "## Connection parameters";
            continue;
        }
        if (!inSection) continue;
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        std::vector<std::string> cells;
        std::stringstream cut(line.substr(1));
        for (std::string cell; cells.size() < 3 && std::getline(cut, cell, '|');) cells.push_back(trimmedCell(cell));
        if (cells.size() < 3 || cells[0].size() < 3 || cells[0].front() != '`') continue;  // the head and its rule
        rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1], cells[2]});
    }
    return rows;
}

template <class T>
std::string shownDefault(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "`true`" : "`false`";
    } else if constexpr (std::is_integral_v<T>) {
        return "`" + std::to_string(value) + "`";
    } else {
        const std::string text(value);
        return text.empty() ? "empty" : "`" + text + "`";
    }
}

std::string shownKind(std::string_view kind) {
    if (kind == "Text") return "text";
    if (kind == "Flag") return "flag";
    if (kind == "U16") return "unsigned 16-bit";
    if (kind == "U32") return "unsigned 32-bit";
    if (kind == "U64") return "unsigned 64-bit";
    if (kind == "I32") return "signed 32-bit";
    return "unknown kind " + std::string(kind);
}

TEST(ConParamsReference, TheReferenceTableIsTheDriversTable) {
    const char* data = std::getenv("VELLAMAR_TEST_DATA");
    ASSERT_NE(data, nullptr) << "VELLAMAR_TEST_DATA names the tests' data folder";
    const auto documented = referenceTable(std::string(data) + "/../../docs/c-interface.md");

    std::vector<ReferenceRow> driver;
#define VELLAMAR_REFERENCE_ROW(key, field, kind, def) driver.push_back({#key, shownKind(#kind), shownDefault(def)});
    VELLAMAR_CON_PARAMS(VELLAMAR_REFERENCE_ROW)
#undef VELLAMAR_REFERENCE_ROW
    ASSERT_EQ(driver.size(), kConParamCount);

    ASSERT_EQ(documented.size(), driver.size()) << "the reference's table has a row per parameter";
    for (size_t i = 0; i < driver.size(); ++i) {
        EXPECT_EQ(documented[i].key, driver[i].key) << "row " << i + 1;
        EXPECT_EQ(documented[i].kind, driver[i].kind) << driver[i].key;
        EXPECT_EQ(documented[i].defaultValue, driver[i].defaultValue) << driver[i].key;
    }
}

}  // namespace
}  // namespace vellamar::driver
