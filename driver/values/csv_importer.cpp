// The CSV reader: records become rows of VARCHAR bound values, handed out in segments that fit a
// request message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/format.hpp"
#include "driver/values/csv_dialect.hpp"
#include "driver/values/data_files.hpp"

namespace vellamar::driver {

namespace {

constexpr size_t kReadBufferSize = 4096;
// A field longer than this is bound as a deferred large object; it costs the message only its
// token.
constexpr size_t kDeferredFieldLength = 32000;
constexpr size_t kDeferredTokenLength = 4;
// The server numbers the statements of one request in 14 bits; the first segment also carries
// the header's number.
constexpr int64_t kRecordsPerSegment = 16383;

constexpr uint16_t kVarchar = 448;

std::string systemText(int err) { return std::error_code(err, std::system_category()).message(); }

// One field of the record being parsed: a window of the line, or bytes of its own when the field
// was quoted with doubled quotes inside.
struct FieldSpan {
    bool null = false;
    bool owned = false;
    size_t offset = 0;
    size_t length = 0;
    Bytes bytes;
};

enum class ReadOutcome { Line, EndOfFile, Failure };

class fileImporterCSV final : public fileImporter {
public:
    fileImporterCSV(std::string fileName, int fd, uint64_t fileSize, std::string_view sep, std::string_view quote)
        : m_sFileName(std::move(fileName)), m_fd(fd), m_fileSize(fileSize), m_dialect(csvDialect(sep, quote)) {
        m_buffer.resize(kReadBufferSize);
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

private:
    // Whether a record (its size in `m_nRecordByteCount`) joins the records taken so far, and the
    // size it adds.
    struct Fit {
        bool fits;
        uint64_t size;
    };
    template <typename Fits>
    BatchSegment readSegment(bool rushfilling, Fits fits);

    struct Record {
        std::optional<ImportedRow> row;
        bool parseError = false;
        std::optional<Error> err;
        bool endOfFile = false;
    };

    ReadOutcome readLine(bool append);
    Record processRecord();
    Error parseError(std::string_view message) const {
        return Error::fromText(formatText("parse error in record %d; line %d: %s", m_nRecordNumber, m_nLineNumber, message));
    }
    size_t lengthOfNewLine() const;
    bool isEndOfLine(size_t p) const;
    bool startsWith(size_t p, std::string_view what) const;
    size_t find(size_t from, std::string_view what) const;
    bool isBlankLine() const;

    std::string m_sFileName;
    int m_fd = -1;
    uint64_t m_fileSize = 0;
    bool m_bRushfilling = false;
    CsvDialect m_dialect;
    std::optional<Error> m_errChain;
    int64_t m_nLineNumber = 0;
    int64_t m_nRecordNumber = -1;
    int64_t m_nColumnNumber = 0;
    int64_t m_nSegmentNumber = 0;
    int64_t m_nFieldsPerRecord = 0;
    uint32_t m_nRecordByteCount = 0;
    std::optional<ImportedRow> m_aoLastRecord;
    uint64_t m_lastRecordByteCount = 0;

    // The buffered reader.
    Bytes m_buffer;
    size_t m_bufferStart = 0;
    size_t m_bufferEnd = 0;
    bool m_endOfFile = false;
    std::optional<Error> m_readFailure;

    // The line being parsed, fresh storage per record so that the values of earlier records keep
    // their bytes.
    Bytes m_abyLine;
    std::vector<FieldSpan> m_fields;
};

ReadOutcome fileImporterCSV::readLine(bool append) {
    if (!append) m_abyLine.clear();
    ++m_nLineNumber;
    m_nColumnNumber = -1;
    for (;;) {
        if (m_bufferStart < m_bufferEnd) {
            const uint8_t* begin = m_buffer.data() + m_bufferStart;
            const uint8_t* end = m_buffer.data() + m_bufferEnd;
            const uint8_t* lf = std::find(begin, end, uint8_t{'\n'});
            const uint8_t* stop = lf == end ? end : lf + 1;
            m_abyLine.insert(m_abyLine.end(), begin, stop);
            m_bufferStart += static_cast<size_t>(stop - begin);
            if (lf != end) return ReadOutcome::Line;
        }
        if (m_endOfFile || m_fd < 0) return ReadOutcome::EndOfFile;
        ssize_t n = ::read(m_fd, m_buffer.data(), m_buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            m_readFailure = Error::fromText("read " + m_sFileName + ": " + systemText(errno));
            return ReadOutcome::Failure;
        }
        m_bufferStart = 0;
        m_bufferEnd = static_cast<size_t>(n);
        if (n == 0) m_endOfFile = true;
    }
}

size_t fileImporterCSV::lengthOfNewLine() const {
    if (m_abyLine.empty() || m_abyLine.back() != '\n') return 0;
    size_t n = 1;
    while (n < m_abyLine.size() && m_abyLine[m_abyLine.size() - 1 - n] == '\r') ++n;
    return n;
}

bool fileImporterCSV::isEndOfLine(size_t p) const {
    while (p < m_abyLine.size() && m_abyLine[p] == '\r') ++p;
    return p < m_abyLine.size() && m_abyLine[p] == '\n';
}

bool fileImporterCSV::startsWith(size_t p, std::string_view what) const {
    return !what.empty() && p <= m_abyLine.size() && m_abyLine.size() - p >= what.size() &&
           std::memcmp(m_abyLine.data() + p, what.data(), what.size()) == 0;
}

size_t fileImporterCSV::find(size_t from, std::string_view what) const {
    if (what.empty() || from >= m_abyLine.size()) return std::string_view::npos;
    std::string_view line(reinterpret_cast<const char*>(m_abyLine.data()), m_abyLine.size());
    return line.find(what, from);
}

bool fileImporterCSV::isBlankLine() const {
    if (m_abyLine.empty() || m_abyLine.back() != '\n') return false;
    return std::all_of(m_abyLine.begin(), m_abyLine.end() - 1, [](uint8_t b) { return b == '\r'; });
}

fileImporterCSV::Record fileImporterCSV::processRecord() {
    Record out;
    m_nRecordByteCount = 0;
    ReadOutcome got;
    for (;;) {
        got = readLine(false);
        if (got == ReadOutcome::Failure) {
            out.err = m_readFailure;
            return out;
        }
        // In a file of one field per record an empty line is a record whose field is NULL: that
        // is how such a row is written, and it must read back as written. Elsewhere it is skipped.
        if (isBlankLine() && m_nFieldsPerRecord != 1) continue;
        break;
    }
    if (got == ReadOutcome::EndOfFile && m_abyLine.empty()) {
        out.endOfFile = true;
        return out;
    }
    ++m_nRecordNumber;
    m_fields.clear();

    size_t pos = 0;
    bool lastField = false;
    while (!lastField) {
        FieldSpan field;
        if (startsWith(pos, m_dialect.quote)) {
            size_t start = pos + m_dialect.quote.size();
            size_t searchFrom = start;
            bool multi = false;
            for (;;) {
                size_t q = find(searchFrom, m_dialect.quote);
                if (q == std::string_view::npos) {
                    if (m_endOfFile && m_bufferStart >= m_bufferEnd) {
                        out.parseError = true;
                        out.err = parseError(formatText("extraneous quote (%v) in field", m_dialect.quote));
                        return out;
                    }
                    // A quote never spans lines (it is not a line feed), so the search goes on
                    // in what is appended.
                    const size_t had = m_abyLine.size();
                    searchFrom = std::max(searchFrom, had);
                    const ReadOutcome more = readLine(true);
                    if (more == ReadOutcome::Failure) {
                        out.err = m_readFailure;
                        return out;
                    }
                    if (more == ReadOutcome::EndOfFile && m_abyLine.size() == had) {
                        // Nothing followed the last line: the error names that line.
                        --m_nLineNumber;
                        out.parseError = true;
                        out.err = parseError(formatText("extraneous quote (%v) in field", m_dialect.quote));
                        return out;
                    }
                    continue;
                }
                const size_t after = q + m_dialect.quote.size();
                if (startsWith(after, m_dialect.quote)) {
                    field.bytes.insert(field.bytes.end(), m_abyLine.begin() + static_cast<ptrdiff_t>(start),
                                       m_abyLine.begin() + static_cast<ptrdiff_t>(after));
                    multi = true;
                    start = searchFrom = after + m_dialect.quote.size();
                    continue;
                }
                bool ends = false;
                if (startsWith(after, m_dialect.sep)) {
                    pos = after + m_dialect.sep.size();
                } else if (isEndOfLine(after) || after == m_abyLine.size()) {
                    ends = true;
                } else {
                    out.parseError = true;
                    out.err = parseError(formatText("extraneous quote (%v) in field", m_dialect.quote));
                    return out;
                }
                if (multi) {
                    field.bytes.insert(field.bytes.end(), m_abyLine.begin() + static_cast<ptrdiff_t>(start),
                                       m_abyLine.begin() + static_cast<ptrdiff_t>(q));
                    field.owned = true;
                } else {
                    field.offset = start;
                    field.length = q - start;
                }
                lastField = ends;
                break;
            }
        } else {
            size_t s = find(pos, m_dialect.sep);
            size_t end;
            if (s != std::string_view::npos) {
                end = s;
            } else {
                end = std::max(pos, m_abyLine.size() - lengthOfNewLine());
                lastField = true;
            }
            field.offset = pos;
            field.length = end - pos;
            field.null = field.length == 0;
            if (!field.null) {
                std::string_view value(reinterpret_cast<const char*>(m_abyLine.data()) + pos, field.length);
                if (value.find(m_dialect.quote) != std::string_view::npos) {
                    out.parseError = true;
                    out.err = parseError(formatText("bare quote (%v) in non-quoted-field", m_dialect.quote));
                    return out;
                }
            }
            if (!lastField) pos = s + m_dialect.sep.size();
        }
        const size_t length = field.owned ? field.bytes.size() : field.length;
        if (!field.null)
            m_nRecordByteCount += static_cast<uint32_t>(
                length > kDeferredFieldLength && !m_bRushfilling ? kDeferredTokenLength : std::min<size_t>(length, UINT32_MAX));
        m_fields.push_back(std::move(field));
    }

    const auto count = static_cast<int64_t>(m_fields.size());
    if (m_nFieldsPerRecord == 0) {
        m_nFieldsPerRecord = count;
    } else if (count != m_nFieldsPerRecord) {
        m_nColumnNumber = 0;
        out.parseError = true;
        out.err = parseError(formatText("wrong number of fields in record, expected value is %v actual value is %v",
                                      m_nFieldsPerRecord, count));
        return out;
    }

    auto line = std::make_shared<const Bytes>(std::move(m_abyLine));
    m_abyLine = Bytes();
    ImportedRow row;
    row.reserve(m_fields.size());
    for (FieldSpan& f : m_fields) {
        if (f.null)
            row.push_back(newVellamarBoundNull(kVarchar, 0, 0, 0, 0));
        else if (f.owned)
            row.push_back(newVellamarValue(kVarchar, 0, ByteView(std::move(f.bytes))));
        else
            row.push_back(newVellamarValue(kVarchar, 0, ByteView(line, f.offset, f.length)));
    }
    out.row = std::move(row);
    out.endOfFile = !line->empty() && line->back() != '\n';
    return out;
}

BatchSegment fileImporterCSV::getBatchSegment(uint32_t maxSegmentSize, bool rushfilling) {
    // The header's bytes count too.
    return readSegment(rushfilling, [&](uint64_t taken, const ImportedRow&) {
        return Fit{maxSegmentSize == 0 || taken + m_nRecordByteCount <= maxSegmentSize, m_nRecordByteCount};
    });
}

BatchSegment fileImporterCSV::getBatchSegment(const RecordMeasure& measure) {
    std::optional<uint64_t> room;
    return readSegment(false, [&](uint64_t taken, const ImportedRow& record) {
        if (m_nRecordNumber == 0) return Fit{true, 0};
        if (!room) room = measure.roomForRecords(record.size());
        const uint64_t size = measure.recordSize(record);
        return Fit{taken + size <= *room, size};
    });
}

template <typename Fits>
BatchSegment fileImporterCSV::readSegment(bool rushfilling, Fits fits) {
    BatchSegment out;
    ++m_nSegmentNumber;
    m_bRushfilling = rushfilling;
    uint64_t segmentBytes = 0;
    bool hasData = false;
    if (m_aoLastRecord) {
        out.rows.push_back(std::move(*m_aoLastRecord));
        m_aoLastRecord.reset();
        segmentBytes = m_lastRecordByteCount;
        ++m_nRecordNumber;
        hasData = true;
    }
    bool endOfFile = false;
    while (!endOfFile) {
        Record rec = processRecord();
        if (rec.err) {
            if (!rec.parseError || rushfilling) {
                out.rows.clear();
                out.lastRecordNumber = m_nRecordNumber;
                out.parseError = rec.parseError;
                out.err = rec.err;
                return out;
            }
            m_errChain = concatErrors(m_errChain, "Followed by ", rec.err);
            out.parseError = true;
            continue;
        }
        endOfFile = rec.endOfFile;
        if (!rec.row) break;
        const bool header = m_nRecordNumber == 0;
        const Fit fit = fits(segmentBytes, *rec.row);
        if (hasData && (!fit.fits || m_nRecordNumber % kRecordsPerSegment == kRecordsPerSegment - 1)) {
            m_aoLastRecord = std::move(rec.row);
            m_lastRecordByteCount = fit.size;
            --m_nRecordNumber;
            // The held-back record was read whole; the end of the file, if it came with it, is
            // met again by the next call.
            break;
        }
        segmentBytes += fit.size;
        if (!header && !rec.row->empty()) {
            out.rows.push_back(std::move(*rec.row));
            hasData = true;
        }
    }
    if (m_nSegmentNumber == 1 && !hasData) {
        if (!m_errChain) {
            out.err = Error::fromText(formatText("the file %v contains no records", m_sFileName));
            out.lastRecordNumber = m_nRecordNumber;
            return out;
        }
    }
    out.lastRecordNumber = m_nRecordNumber;
    if (m_errChain) out.parseError = true;
    out.err = m_errChain;
    m_errChain.reset();
    return out;
}

}  // namespace

std::shared_ptr<fileImporter> newFileImporterCSV(std::string fileName, int fd, uint64_t fileSize,
                                                 std::string_view fieldSeparator, std::string_view fieldQuote) {
    return std::make_shared<fileImporterCSV>(std::move(fileName), fd, fileSize, fieldSeparator, fieldQuote);
}

Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& fileName, int64_t fileType,
                                                      std::string_view fieldSeparator, std::string_view fieldQuote) {
    // The system call would stop at a NUL byte and open a different file than the one named.
    if (fileName.find('\0') != std::string::npos) return fail(Error::fromText("open " + fileName + ": invalid argument"));
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromText("open " + fileName + ": " + systemText(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        Error err = Error::fromText("stat " + fileName + ": " + systemText(errno));
        ::close(fd);
        return fail(err);
    }
    if (fileType != kFileTypeCSV) {
        ::close(fd);
        return fail(Error::fromText(formatText("unknown file type %v", fileType)));
    }
    return newFileImporterCSV(fileName, fd, static_cast<uint64_t>(st.st_size), fieldSeparator, fieldQuote);
}

}  // namespace vellamar::driver
