// The CSV reader: records become rows of VARCHAR bound values, handed out in segments that fit a
// request message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <system_error>

#include "common/format.hpp"
#include "driver/values/csv_dialect.hpp"
#include "driver/values/csv_fields.hpp"
#include "driver/values/data_files.hpp"

namespace vellamar::driver {

namespace {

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

std::string systemText(int err) { return std::error_code(err, std::system_category()).message(); }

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
    Error parseError(std::string_view message) const {
        return Error::fromText(formatText("parse error in record %d; line %d: %s", m_nRecordNumber, m_nLineNumber, message));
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

ReadOutcome fileImporterCSV::readLine(bool append) {
    if (!append) m_recordStart = m_bufferStart;
    ++m_nLineNumber;
    m_nColumnNumber = -1;
    for (size_t scan = m_bufferStart;;) {
        if (scan < m_bufferEnd) {
            const auto* lf = static_cast<const uint8_t*>(std::memchr(m_buffer.data() + scan, '\n', m_bufferEnd - scan));
            if (lf) {
                m_bufferStart = static_cast<size_t>(lf - m_buffer.data()) + 1;
                return ReadOutcome::Line;
            }
            scan = m_bufferEnd;
        }
        if (m_endOfFile || m_fd < 0) {
            m_bufferStart = m_bufferEnd;
            return ReadOutcome::EndOfFile;
        }
        // The record read so far moves to the front, and the read fills the rest.
        if (m_recordStart > 0) {
            const size_t kept = m_bufferEnd - m_recordStart;
            if (kept > 0) std::memmove(m_buffer.data(), m_buffer.data() + m_recordStart, kept);
            m_bufferStart -= m_recordStart;
            scan -= m_recordStart;
            m_bufferEnd = kept;
            m_recordStart = 0;
        }
        if (m_bufferEnd == m_buffer.size()) m_buffer.resize(m_buffer.size() * 2);
        const ssize_t n = ::read(m_fd, m_buffer.data() + m_bufferEnd, m_buffer.size() - m_bufferEnd);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_readFailure = Error::fromText("read " + m_sFileName + ": " + systemText(errno));
            m_bufferStart = m_bufferEnd;
            return ReadOutcome::Failure;
        }
        m_bufferEnd += static_cast<size_t>(n);
        if (n == 0) m_endOfFile = true;
    }
}

size_t fileImporterCSV::lengthOfNewLine() const {
    const std::string_view l = line();
    if (l.empty() || l.back() != '\n') return 0;
    size_t n = 1;
    while (n < l.size() && l[l.size() - 1 - n] == '\r') ++n;
    return n;
}

bool fileImporterCSV::isEndOfLine(size_t p) const {
    const std::string_view l = line();
    while (p < l.size() && l[p] == '\r') ++p;
    return p < l.size() && l[p] == '\n';
}

bool fileImporterCSV::startsWith(size_t p, std::string_view what) const {
    const std::string_view l = line();
    if (what.size() == 1) return p < l.size() && l[p] == what[0];
    return !what.empty() && p <= l.size() && l.size() - p >= what.size() && std::memcmp(l.data() + p, what.data(), what.size()) == 0;
}

size_t fileImporterCSV::find(size_t from, std::string_view what) const {
    const std::string_view l = line();
    if (what.empty() || from >= l.size()) return std::string_view::npos;
    if (what.size() == 1) {
        const void* at = std::memchr(l.data() + from, what[0], l.size() - from);
        return at ? static_cast<size_t>(static_cast<const char*>(at) - l.data()) : std::string_view::npos;
    }
    return l.find(what, from);
}

bool fileImporterCSV::isBlankLine() const {
    const std::string_view l = line();
    if (l.empty() || l.back() != '\n') return false;
    return std::all_of(l.begin(), l.end() - 1, [](char b) { return b == '\r'; });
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
    if (got == ReadOutcome::EndOfFile && line().empty()) {
        out.endOfFile = true;
        return out;
    }
    ++m_nRecordNumber;
    m_fields.clear();
    m_unescaped.clear();

    const std::string_view quote = m_dialect.quote;
    const std::string_view sep = m_dialect.sep;
    size_t pos = 0;
    bool lastField = m_plainSplit && splitUnquotedLine(line().substr(0, line().size() - lengthOfNewLine()), sep[0], quote[0], m_fields);
    if (lastField)
        for (const FieldSpan& f : m_fields) m_nRecordByteCount += fieldByteCount(f);
    while (!lastField) {
        FieldSpan field;
        if (startsWith(pos, quote)) {
            size_t start = pos + quote.size();
            size_t searchFrom = start;
            const size_t unescapedFrom = m_unescaped.size();
            bool multi = false;
            for (;;) {
                size_t q = find(searchFrom, quote);
                if (q == std::string_view::npos) {
                    if (m_endOfFile && m_bufferStart >= m_bufferEnd) {
                        out.parseError = true;
                        out.err = parseError(formatText("extraneous quote (%v) in field", m_dialect.quote));
                        return out;
                    }
                    // A quote never spans lines (it is not a line feed), so the search goes on
                    // in what is appended.
                    const size_t had = line().size();
                    searchFrom = std::max(searchFrom, had);
                    const ReadOutcome more = readLine(true);
                    if (more == ReadOutcome::Failure) {
                        out.err = m_readFailure;
                        return out;
                    }
                    if (more == ReadOutcome::EndOfFile && line().size() == had) {
                        // Nothing followed the last line: the error names that line.
                        --m_nLineNumber;
                        out.parseError = true;
                        out.err = parseError(formatText("extraneous quote (%v) in field", m_dialect.quote));
                        return out;
                    }
                    continue;
                }
                const size_t after = q + quote.size();
                if (startsWith(after, quote)) {
                    const std::string_view l = line();
                    m_unescaped.insert(m_unescaped.end(), l.begin() + static_cast<ptrdiff_t>(start),
                                       l.begin() + static_cast<ptrdiff_t>(after));
                    multi = true;
                    start = searchFrom = after + quote.size();
                    continue;
                }
                bool ends = false;
                if (startsWith(after, sep)) {
                    pos = after + sep.size();
                } else if (isEndOfLine(after) || after == line().size()) {
                    ends = true;
                } else {
                    out.parseError = true;
                    out.err = parseError(formatText("extraneous quote (%v) in field", m_dialect.quote));
                    return out;
                }
                if (multi) {
                    const std::string_view l = line();
                    m_unescaped.insert(m_unescaped.end(), l.begin() + static_cast<ptrdiff_t>(start),
                                       l.begin() + static_cast<ptrdiff_t>(q));
                    field.unescaped = true;
                    field.offset = unescapedFrom;
                    field.length = m_unescaped.size() - unescapedFrom;
                } else {
                    field.offset = start;
                    field.length = q - start;
                }
                lastField = ends;
                break;
            }
        } else {
            // Fields are short: one pass over the bytes finds the separator and any quote.
            size_t s;
            bool quoted = true;
            if (sep.size() == 1 && quote.size() == 1) {
                s = findSeparator(line(), pos, sep[0], quote[0], quoted);
            } else {
                s = find(pos, sep);
            }
            size_t end;
            if (s != std::string_view::npos) {
                end = s;
            } else {
                end = std::max(pos, line().size() - lengthOfNewLine());
                lastField = true;
            }
            field.offset = pos;
            field.length = end - pos;
            field.null = field.length == 0;
            if (!field.null && quoted && line().substr(pos, field.length).find(quote) != std::string_view::npos) {
                out.parseError = true;
                out.err = parseError(formatText("bare quote (%v) in non-quoted-field", m_dialect.quote));
                return out;
            }
            if (!lastField) pos = s + sep.size();
        }
        m_nRecordByteCount += fieldByteCount(field);
        m_fields.push_back(field);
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
    out.row = true;
    out.endOfFile = !line().empty() && line().back() != '\n';
    return out;
}

void fileImporterCSV::holdRecord(uint64_t size) {
    m_heldBytes.clear();
    m_heldFields.clear();
    for (const FieldSpan& f : m_fields) {
        const auto bytes = fieldBytes(f);
        m_heldFields.push_back(FieldSpan{f.null, false, m_heldBytes.size(), bytes.size()});
        m_heldBytes.insert(m_heldBytes.end(), bytes.begin(), bytes.end());
    }
    m_held = true;
    m_lastRecordByteCount = size;
}

// The records of a segment as rows of bound values, each row over a copy of its bytes.
class fileImporterCSV::ValueRecords {
public:
    using Fits = std::function<Fit(uint64_t taken, const ImportedRow& record)>;
    ValueRecords(fileImporterCSV& reader, BatchSegment& out, Fits fits) : m_reader(reader), out(out), m_fits(std::move(fits)) {}
    Fit fit(uint64_t taken) {
        auto bytes = std::make_shared<const Bytes>(m_reader.line().begin(), m_reader.line().end());
        m_record = row(m_reader.m_fields, bytes, m_reader.m_unescaped);
        return m_fits(taken, m_record);
    }
    void add() { out.rows.push_back(std::move(m_record)); }
    void addHeld() { out.rows.push_back(row(m_reader.m_heldFields, std::make_shared<const Bytes>(m_reader.m_heldBytes), {})); }
    void clear() { out.rows.clear(); }

    fileImporterCSV& m_reader;
    BatchSegment& out;

private:
    static ImportedRow row(const std::vector<FieldSpan>& fields, const SharedBytes& bytes, std::span<const uint8_t> unescaped) {
        ImportedRow row;
        row.reserve(fields.size());
        for (const FieldSpan& f : fields) {
            if (f.null) {
                row.push_back(newVellamarBoundNull(kVarchar, 0, 0, 0, 0));
            } else if (f.unescaped) {
                const auto b = unescaped.subspan(f.offset, f.length);
                row.push_back(newVellamarValue(kVarchar, 0, ByteView(Bytes(b.begin(), b.end()))));
            } else {
                row.push_back(newVellamarValue(kVarchar, 0, ByteView(bytes, f.offset, f.length)));
            }
        }
        return row;
    }

    Fits m_fits;
    ImportedRow m_record;
};

// The records of a segment packed, every field's bytes copied into the store's arena.
class fileImporterCSV::PackedRecords {
public:
    PackedRecords(fileImporterCSV& reader, PackedSegment& out, PackedStore& into, const RecordMeasure& measure)
        : m_reader(reader), out(out), m_into(into), m_measure(measure) {}
    Fit fit(uint64_t taken) {
        if (m_reader.m_nRecordNumber == 0) return Fit{true, 0};
        m_record.clear();
        for (const FieldSpan& f : m_reader.m_fields)
            m_record.push_back(PackedValue{0, static_cast<uint32_t>(std::min<size_t>(f.length, UINT32_MAX)), kVarchar, 0,
                                           f.null ? uint8_t{0} : PackedValue::kPresent});
        if (!m_room) m_room = m_measure.roomForRecords(m_record.size());
        const uint64_t size = m_measure.recordSize(std::span<const PackedValue>(m_record));
        return Fit{taken + size <= *m_room, size};
    }
    void add() {
        const std::string_view line = m_reader.line();
        append(m_reader.m_fields, std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    }
    void addHeld() { append(m_reader.m_heldFields, m_reader.m_heldBytes); }
    void clear() { m_into.clear(); }

    fileImporterCSV& m_reader;
    PackedSegment& out;

private:
    // The record's text goes into the arena at once and its fields are windows of it; a field
    // with doubled quotes inside goes as written out.
    void append(const std::vector<FieldSpan>& fields, std::span<const uint8_t> text) {
        m_into.beginRow();
        const auto at = m_into.appendArenaBytes(text);
        for (const FieldSpan& f : fields) {
            if (!at)
                m_into.appendFailure(PackedStore::arenaFull());
            else if (f.null)
                m_into.append(m_null);
            else if (f.unescaped)
                m_into.appendArena(kVarchar, 0, m_reader.fieldBytes(f));
            else
                m_into.appendInArena(kVarchar, *at + static_cast<uint32_t>(f.offset), static_cast<uint32_t>(f.length));
        }
        m_into.endRow();
    }

    PackedStore& m_into;
    const RecordMeasure& m_measure;
    std::optional<uint64_t> m_room;
    std::vector<PackedValue> m_record;
    const VellamarValue m_null = newVellamarBoundNull(kVarchar, 0, 0, 0, 0);
};

BatchSegment fileImporterCSV::getBatchSegment(uint32_t maxSegmentSize, bool rushfilling) {
    // The header's bytes count too.
    BatchSegment out;
    ValueRecords rows(*this, out, [&](uint64_t taken, const ImportedRow&) {
        return Fit{maxSegmentSize == 0 || taken + m_nRecordByteCount <= maxSegmentSize, m_nRecordByteCount};
    });
    readSegment(rushfilling, rows);
    return out;
}

BatchSegment fileImporterCSV::getBatchSegment(const RecordMeasure& measure) {
    BatchSegment out;
    std::optional<uint64_t> room;
    ValueRecords rows(*this, out, [&](uint64_t taken, const ImportedRow& record) {
        if (m_nRecordNumber == 0) return Fit{true, 0};
        if (!room) room = measure.roomForRecords(record.size());
        const uint64_t size = measure.recordSize(record);
        return Fit{taken + size <= *room, size};
    });
    readSegment(false, rows);
    return out;
}

PackedSegment fileImporterCSV::getPackedSegment(const RecordMeasure& measure, PackedStore& into) {
    PackedSegment out;
    into.clear();
    PackedRecords rows(*this, out, into, measure);
    readSegment(false, rows);
    return out;
}

template <typename Rows>
void fileImporterCSV::readSegment(bool rushfilling, Rows& rows) {
    auto& out = rows.out;
    ++m_nSegmentNumber;
    m_bRushfilling = rushfilling;
    uint64_t segmentBytes = 0;
    bool hasData = false;
    if (m_held) {
        rows.addHeld();
        m_held = false;
        segmentBytes = m_lastRecordByteCount;
        ++m_nRecordNumber;
        hasData = true;
    }
    bool endOfFile = false;
    while (!endOfFile) {
        Record rec = processRecord();
        if (rec.err) {
            if (!rec.parseError || rushfilling) {
                rows.clear();
                out.lastRecordNumber = m_nRecordNumber;
                out.parseError = rec.parseError;
                out.err = rec.err;
                return;
            }
            m_errChain = concatErrors(m_errChain, "Followed by ", rec.err);
            out.parseError = true;
            continue;
        }
        endOfFile = rec.endOfFile;
        if (!rec.row) break;
        const bool header = m_nRecordNumber == 0;
        const Fit fit = rows.fit(segmentBytes);
        if (hasData && (!fit.fits || m_nRecordNumber % kRecordsPerSegment == kRecordsPerSegment - 1)) {
            holdRecord(fit.size);
            --m_nRecordNumber;
            // The held-back record was read whole; the end of the file, if it came with it, is
            // met again by the next call.
            break;
        }
        segmentBytes += fit.size;
        if (!header && !m_fields.empty()) {
            rows.add();
            hasData = true;
        }
    }
    if (m_nSegmentNumber == 1 && !hasData) {
        if (!m_errChain) {
            out.err = Error::fromText(formatText("the file %v contains no records", m_sFileName));
            out.lastRecordNumber = m_nRecordNumber;
            return;
        }
    }
    out.lastRecordNumber = m_nRecordNumber;
    if (m_errChain) out.parseError = true;
    out.err = m_errChain;
    m_errChain.reset();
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
