// The CSV reader, in two files: csv_importer.cpp reads the file's lines and splits them into
// records; csv_segments.cpp takes the records into segments that fit a request message, and makes
// the reader.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/format.hpp"
#include "driver/values/csv_dialect.hpp"
#include "driver/values/csv_fields.hpp"
#include "driver/values/data_files.hpp"

namespace vellamar::driver::csvimport {

// The file is read in large pieces into one buffer that every record is parsed in place from; a
// record longer than the buffer grows it.
constexpr size_t kReadBufferSize = size_t{256} << 10;
// A field longer than this is bound as a deferred large object; it costs the message only its
// token.
constexpr size_t kDeferredFieldLength = 32000;
constexpr size_t kDeferredTokenLength = 4;
// The server numbers the statements of one request in 14 bits; the first segment also carries
// the header's number.
constexpr int64_t kRecordsPerSegment = 16383;

constexpr uint16_t kVarchar = 448;

inline std::string systemText(int err) { return std::error_code(err, std::system_category()).message(); }

enum class ReadOutcome { Line, EndOfFile, Failure };

class fileImporterCSV final : public fileImporter {
public:
    fileImporterCSV(std::string fileName, int fd, uint64_t fileSize, std::string_view sep, std::string_view quote)
        : m_sFileName(std::move(fileName)), m_fd(fd), m_fileSize(fileSize), m_dialect(csvDialect(sep, quote)) {
        m_buffer.resize(kReadBufferSize);
        auto lineEnd = [](char c) { return c == '\n' || c == '\r'; };
        m_plainSplit = m_dialect.sep.size() == 1 && m_dialect.quote.size() == 1 && !lineEnd(m_dialect.sep[0]) && !lineEnd(m_dialect.quote[0]);
    }
    ~fileImporterCSV() override { (void)close(); }

    Status close() override {
        if (m_fd < 0) return {};
        const int fd = m_fd;
        m_fd = -1;
        if (::close(fd) != 0) return fail(Error::fromText("close " + m_sFileName + ": " + systemText(errno)));
        return {};
    }

    const std::string& getFileName() const override { return m_sFileName; }

    std::string String() const override {
        return formatText("fileImporterCSV: fileImporterBase(m_sFileName=%v size=%v m_bRushfilling=%v) m_rFieldSeparator=%v "
                        "m_rFieldQuote=%v m_nSegmentNumber=%v m_RecNumber=%v m_errChain=%v",
                        m_sFileName, m_fileSize, m_bRushfilling, m_dialect.separatorCodePoint, m_dialect.quoteCodePoint, m_nSegmentNumber,
                        m_nRecordNumber, m_errChain ? m_errChain->text() : std::string("<nil>"));
    }

    BatchSegment getBatchSegment(uint32_t maxSegmentSize, bool rushfilling) override;
    BatchSegment getBatchSegment(const RecordMeasure& measure) override;
    PackedSegment getPackedSegment(const RecordMeasure& measure, PackedStore& into) override;

private:
    // Whether a record (its size in `m_nRecordByteCount`) joins the records taken so far, and the
    // size it adds.
    struct Fit {
        bool fits;
        uint64_t size;
    };
    class ValueRecords;
    class PackedRecords;
    template <typename Rows>
    void readSegment(bool rushfilling, Rows& rows);

    struct Record {
        bool row = false;
        bool parseError = false;
        std::optional<Error> err;
        bool endOfFile = false;
    };

    ReadOutcome readLine(bool append);
    Record processRecord();
    // The steps of processRecord. Each but the first works on the record's line and fills
    // m_fields; false: the record ends there, as `out` says (a read failure or a parse error).
    // startRecord reads the first line of a record, past the blank lines that are none.
    bool startRecord(Record& out);
    bool splitRecord(Record& out);
    // One field at `pos`, which then stands past the field's separator.
    bool readQuotedField(Record& out, size_t& pos, FieldSpan& field, bool& lastField);
    bool readPlainField(Record& out, size_t& pos, FieldSpan& field, bool& lastField);
    // A quoted field that its line does not close goes on in the next line, appended.
    bool continueQuotedField(Record& out, size_t& searchFrom);
    Error parseError(std::string_view message) const {
        return Error::fromText(formatText("parse error in record %d; line %d: %s", m_nRecordNumber, m_nLineNumber, message));
    }
    void failParse(Record& out, std::string_view message) const {
        out.parseError = true;
        out.err = parseError(message);
    }
    // The record read so far: its lines, each with its line feed.
    std::string_view line() const {
        return {reinterpret_cast<const char*>(m_buffer.data()) + m_recordStart, m_bufferStart - m_recordStart};
    }
    std::span<const uint8_t> fieldBytes(const FieldSpan& f) const {
        const uint8_t* base = f.unescaped ? m_unescaped.data() : m_buffer.data() + m_recordStart;
        return {base + f.offset, f.length};
    }
    // What a field adds to the record's size in a request.
    uint32_t fieldByteCount(const FieldSpan& f) const {
        if (f.null) return 0;
        return static_cast<uint32_t>(f.length > kDeferredFieldLength && !m_bRushfilling ? kDeferredTokenLength
                                                                                         : std::min<size_t>(f.length, UINT32_MAX));
    }
    size_t lengthOfNewLine() const;
    bool isEndOfLine(size_t p) const;
    bool startsWith(size_t p, std::string_view what) const;
    size_t find(size_t from, std::string_view what) const;
    bool isBlankLine() const;
    // Keeps the record just read for the next segment, apart from the buffer that later reads
    // reuse.
    void holdRecord(uint64_t size);

    std::string m_sFileName;
    int m_fd = -1;
    uint64_t m_fileSize = 0;
    bool m_bRushfilling = false;
    CsvDialect m_dialect;
    // One-byte separator and quote, neither of them a line end: a record without quotes is split
    // in one scan.
    bool m_plainSplit = false;
    std::optional<Error> m_errChain;
    int64_t m_nLineNumber = 0;
    int64_t m_nRecordNumber = -1;
    int64_t m_nColumnNumber = 0;
    int64_t m_nSegmentNumber = 0;
    int64_t m_nFieldsPerRecord = 0;
    uint32_t m_nRecordByteCount = 0;

    // The buffered reader: the record being parsed is m_buffer[m_recordStart, m_bufferStart),
    // what is read past it runs to m_bufferEnd.
    Bytes m_buffer;
    size_t m_recordStart = 0;
    size_t m_bufferStart = 0;
    size_t m_bufferEnd = 0;
    bool m_endOfFile = false;
    std::optional<Error> m_readFailure;

    // The fields of the record just parsed; the bytes of its quoted fields with doubled quotes.
    std::vector<FieldSpan> m_fields;
    Bytes m_unescaped;

    // The record held back for the next segment: its fields' bytes one after another.
    bool m_held = false;
    Bytes m_heldBytes;
    std::vector<FieldSpan> m_heldFields;
    uint64_t m_lastRecordByteCount = 0;
};

}  // namespace vellamar::driver::csvimport
