// What the CSV reader's and writer's tests share: a scratch folder, files in and out of it, and
// rows read back as texts.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/values/data_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace vellamar::driver::csvfiles {

using sqlaccess::Value;

// A row as texts, with nullopt for NULL.
using TextRow = std::vector<std::optional<std::string>>;

using vellamar::testing::TempDir;

inline std::string writeFile(const TempDir& dir, const std::string& content, const std::string& name = "in.csv") {
    std::string p = dir.file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline TextRow texts(const ImportedRow& row) {
    TextRow out;
    for (const VellamarValue& v : row) {
        EXPECT_EQ(v.CookedDataType(), 448);
        if (v.m_bPresent) out.emplace_back(std::string(v.m_abyValue.text()));
        else out.emplace_back(std::nullopt);
    }
    return out;
}

inline std::vector<TextRow> texts(const std::vector<ImportedRow>& rows) {
    std::vector<TextRow> out;
    for (const auto& r : rows) out.push_back(texts(r));
    return out;
}

inline std::shared_ptr<fileImporter> open(const std::string& path, std::string_view sep = ",", std::string_view quote = "'") {
    auto imp = newFileImporter(path, kFileTypeCSV, sep, quote);
    EXPECT_TRUE(imp.has_value()) << (imp ? "" : imp.error().text());
    return imp ? *imp : nullptr;
}

// Reads the whole file with one unlimited segment and checks that the next comes back empty.
inline BatchSegment readAll(const std::string& path, std::string_view sep = ",", std::string_view quote = "'") {
    auto imp = open(path, sep, quote);
    BatchSegment seg = imp->getBatchSegment(0, false);
    if (!seg.err || seg.parseError) {
        BatchSegment next = imp->getBatchSegment(0, false);
        EXPECT_TRUE(next.rows.empty());
        EXPECT_FALSE(next.err) << next.err->text();
    }
    return seg;
}

inline const std::optional<std::string> NUL = std::nullopt;

}  // namespace vellamar::driver::csvfiles
