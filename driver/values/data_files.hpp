// Local data files that requests read rows from and write result sets to.
//
// An importer belongs to one request and an exporter to one result set's file; each is used by the
// request's thread only, so nothing here locks. The only file type is CSV (1): records ended by a
// line feed, one separator and one quote character, a first record that names the columns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "driver/values/packed_rows.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

inline constexpr int64_t kFileTypeCSV = 1;

// One record as bound values: one VARCHAR per field, in field order, the n-th bound to parameter n.
using ImportedRow = std::vector<VellamarValue>;

struct BatchSegment {
    std::vector<ImportedRow> rows;
    // Number of the segment's last record (the header is record 0).
    int64_t lastRecordNumber = -1;
    // Set when records of the segment failed to parse; `err` then holds their errors.
    bool parseError = false;
    std::optional<Error> err;
};

// The end of a segment whose records were packed into a store of the caller's; its members mean
// what BatchSegment's do.
struct PackedSegment {
    int64_t lastRecordNumber = -1;
    bool parseError = false;
    std::optional<Error> err;
};

// How a request measures the records it sends: the bytes a record adds to the request message,
// and the room the rest of the message leaves for records of `fields` fields.
class RecordMeasure {
public:
    virtual ~RecordMeasure() = default;
    virtual uint64_t roomForRecords(size_t fields) const = 0;
    virtual uint64_t recordSize(const ImportedRow& record) const = 0;
    // The same for a record about to be packed: a VARCHAR or NULL VARCHAR per field, with only
    // its presence and size to go by.
    virtual uint64_t recordSize(std::span<const PackedValue> record) const = 0;
};

class fileImporter {
public:
    virtual ~fileImporter() = default;
    virtual Status close() = 0;
    // The next records, at most `maxSegmentSize` bytes of values (0: no limit) unless the first
    // alone is larger. The end of the file shows as a segment without rows and without error.
    virtual BatchSegment getBatchSegment(uint32_t maxSegmentSize, bool rushfilling) = 0;
    // The same for a request that sends each segment as one message: as many records as the
    // message has room for by `measure` (the header record takes none), at least one.
    virtual BatchSegment getBatchSegment(const RecordMeasure& measure) = 0;
    // The same records packed into `into`, which is emptied first and keeps its room: a row per
    // record, every field a VARCHAR or a NULL VARCHAR with its bytes in the store's arena.
    virtual PackedSegment getPackedSegment(const RecordMeasure& measure, PackedStore& into) = 0;
    virtual const std::string& getFileName() const = 0;
    virtual std::string String() const = 0;
};

// Rows rendered as the records an exporter writes, into bytes of the renderer's own: a block's
// rows can be rendered away from the exporter (on another thread) and written in order later with
// `writeRendered`. `exportRecord` renders with the same rules, so the bytes are those it writes for
// the same values, failures included: a value that cannot be written fails its row there, after
// the part of the row before it, and ends the rendering; a row cut short by a failed step
// (`dropPartialRow`) leaves nothing.
class RecordRenderer : public sqlaccess::RowSink {
public:
    // Rows of `columnCount` values follow; a row with another count is left out, as it always was.
    virtual void startRows(size_t columnCount) = 0;
    virtual void dropPartialRow() = 0;
    virtual const std::optional<Error>& failure() const = 0;
    // Hands the records rendered so far over in `records`, whose storage the renderer keeps to
    // render the next ones into, and forgets the failure.
    virtual void takeRendered(std::string& records) = 0;
    // Forgets the records and the failure.
    virtual void reset() = 0;
};

class fileExporter {
public:
    virtual ~fileExporter() = default;
    // Writes out what is buffered and closes the file; a failed write or close is reported.
    virtual Status close() = 0;
    // One record: null, integers, doubles and texts. A value of another kind, or a failed write,
    // is an error; after a failed write every later call fails too.
    virtual Status exportRecord(std::span<const sqlaccess::Value> row, int64_t rowNumber, bool rushOutputing) = 0;
    virtual const std::string& getFileExportPath() const = 0;
    virtual std::string String() const = 0;
    // A renderer of records in this file's dialect; it owns all it uses.
    virtual std::unique_ptr<RecordRenderer> newRecordRenderer() const = 0;
    // Records rendered by such a renderer, written after what is buffered; failures as exportRecord's.
    virtual Status writeRendered(std::string_view records) = 0;
};

// Opens `fileName` for reading. The separator and the quote are texts of one character each.
Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& fileName, int64_t fileType,
                                                      std::string_view fieldSeparator, std::string_view fieldQuote);

// Creates or truncates `filePath` (permission bits 0666 before the process's file-creation mask).
Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& filePath, int64_t fileType,
                                                      std::string_view fieldSeparator, std::string_view fieldQuote);

// The CSV reader over an open descriptor, which it owns; for tests and the fuzz target.
std::shared_ptr<fileImporter> newFileImporterCSV(std::string fileName, int fd, uint64_t fileSize,
                                                 std::string_view fieldSeparator, std::string_view fieldQuote);

// A value rendered as a CSV writer writes it (without quoting); for tests.
std::string csvDoubleText(double d);

}  // namespace vellamar::driver
