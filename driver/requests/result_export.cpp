/*
 * Writes result sets to CSV files as their rows are read. exportResultSets walks the response,
 * calling exportResultSet for the current statement and then NextResultSet until the data ends.
 * exportResultSet opens a file through createFileExporter unless the rows already hold an
 * exporter, then pulls rows with Next and hands them on. The rows object carries the shared state:
 * activity type, path, separator, quote and current exporter.
 */
#include "driver/requests/result_export.hpp"

#include <algorithm>
#include <array>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/values/data_files.hpp"
#include "driver/requests/activity.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::driver {

namespace {

// Activity types whose statements produce a result set for export.
constexpr std::array<uint16_t, 18> kResultSetActivityTypes = {1,   40,  49,  50,  51,  105, 122, 123, 152,
                                                              153, 176, 196, 197, 209, 230, 246, 248, 250};

bool isResultSetActivity(uint16_t type) {
    return std::find(kResultSetActivityTypes.begin(), kResultSetActivityTypes.end(), type) != kResultSetActivityTypes.end();
}

}  // namespace

std::string getExportFilePathName(const std::string& path, int64_t k) {
    if (k < 1 || path.empty()) return path;
    const size_t slash = path.rfind('/');
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    // With k = 2, /tmp/out.csv becomes /tmp/out_2.csv. In /data.d/out the last dot lies before the
    // base name, so the number is appended: /data.d/out_2.
    if (dot == std::string::npos || dot < baseStart) return formatText("%v_%v", path, k);
    return formatText("%v_%v%v", path.substr(0, dot), k, path.substr(dot));
}

CreatedExporter createFileExporter(const ErrorOrigin* origin, const std::string& path, const std::vector<std::string>& names,
                                   std::string_view fieldSeparator, std::string_view fieldQuote) {
    CreatedExporter out;
    auto made = newFileExporter(path, kFileTypeCSV, fieldSeparator, fieldQuote);
    if (!made) {
        out.err = makeDriverErrorCode(origin, made.error(), 548, formatText(msg::k548WriteCsv, path));
        return out;
    }
    out.exporter = *made;
    // The header goes out as record 0; exportResultSet numbers the data rows from 1.
    std::vector<sqlaccess::Value> header(names.begin(), names.end());
    if (auto st = out.exporter->exportRecord(header, 0, false); !st) out.err = st.error();
    return out;
}

Status exportResultSet(VellamarRows& rows, bool exportPartition, int64_t n) {
    vellamarConnection& con = rows.con();
    if (!isResultSetActivity(rows.m_uActivityType) && !exportPartition) {
        if (!rows.m_bFakeResultSets || !rows.fakeRowPending()) return {};
        rows.keepWarning(547, formatStackTrace(
            "", formatText("[Version %v] [Session %v] [Vellamar SQL Driver] [Warning %v] No result set was produced for "
                         "statement %v (activity type '%v').",
                         versionNumber(), con.m_uSessionNumber, 547, rows.m_uStatementNumber, activityName(rows.m_uActivityType)) +
                    "\u00A0" + formatText("Cannot export results to file %v.", rows.m_sExportPathName)));
    }
    const std::vector<std::string> names = rows.columns();

    // An exporter opened here belongs to this result set; one a bulk job supplied stays open.
    bool opened = false;
    if (!rows.m_fileExporter) {
        // n starts at 1 but the suffix at 0: n = 1 gives k = 0 and the plain name, n = 2 gives k =
        // 1 and the suffix _1.
        CreatedExporter made = createFileExporter(&con, getExportFilePathName(rows.m_sExportPathName, n - 1), names,
                                                  rows.m_sFieldSeparator, rows.m_sFieldQuote);
        if (made.err) {
            if (made.exporter) (void)made.exporter->close();
            return statusOf(made.err);
        }
        rows.exportRowsTo(made.exporter);
        opened = true;
    }
    auto write = [&]() -> std::optional<Error> {
        std::vector<sqlaccess::Value> row(names.size());
        for (int64_t number = 1;; ++number) {
            // The buffer is reused, so it is cleared first; a cell that Next leaves unset must not
            // keep the previous row's value.
            std::fill(row.begin(), row.end(), sqlaccess::Value{});
            auto st = rows.Next(row);
            if (isEndOfData(st)) return std::nullopt;
            if (!st) return st.error();
            if (auto written = rows.m_fileExporter->exportRecord(row, number, false); !written) return written.error();
        }
    };
    std::optional<Error> err = write();
    if (opened) {
        // A failed close may be the only sign that the file is short.
        Status closed = rows.m_fileExporter->close();
        // Detach the exporter once it is closed, or the next result set would find it set and
        // write to this file instead of opening its own.
        rows.exportRowsTo(nullptr);
        err = concatErrors(err, "Followed by ", closed);
    }
    return statusOf(err);
}

Status exportResultSets(VellamarRows& rows) {
    if (iequals(rows.con().m_params.M_sPartition, "EXPORT")) return exportResultSet(rows, true, 0);
    int64_t n = 0;
    for (;;) {
        // Statements without a result set or fake row do not advance the count, so file numbers
        // have no gaps: result set, none, result set gives n = 1, 1, 2.
        if (isResultSetActivity(rows.m_uActivityType) || (rows.m_bFakeResultSets && rows.fakeRowPending())) ++n;
        if (auto st = exportResultSet(rows, false, n); !st) return st;
        auto next = rows.NextResultSet();
        if (isEndOfData(next)) return {};
        if (!next) return next;
    }
}

}  // namespace vellamar::driver
