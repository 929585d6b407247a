// Result sets written to CSV files instead of being returned: each statement's result set to its
// own file, the first under the name the request gave, the later ones under numbered names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vellamar::driver {

class VellamarRows;
class fileExporter;
class ErrorOrigin;

// The file of the k-th result set after the first: k inserted before the last dot of the file's
// own name (never of a folder above it), or appended when that name has no dot.
std::string getExportFilePathName(const std::string& path, int64_t k);

// Opens the CSV output and writes the header record of column names. An exporter that was made
// comes back also when the header could not be written, so that the caller can close it.
struct CreatedExporter {
    std::shared_ptr<fileExporter> exporter;
    std::optional<Error> err;
};
CreatedExporter createFileExporter(const ErrorOrigin* origin, const std::string& path, const std::vector<std::string>& names,
                                   std::string_view fieldSeparator, std::string_view fieldQuote);

// Writes the current statement's result set (`n` counts the result sets so far, from 1; 0 and
// the export partition use the name as given).
Status exportResultSet(VellamarRows& rows, bool exportPartition, int64_t n);

// After the request's response: every statement's result set to its file.
Status exportResultSets(VellamarRows& rows);

}  // namespace vellamar::driver
