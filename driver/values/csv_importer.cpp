// The CSV reader's records: the file read in large pieces, each record's lines split into fields
// in place.
#include "driver/values/csv_importer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vellamar::driver::csvimport {

// Makes the next line available by advancing m_bufferStart past its line feed. With append the
// record keeps its start, so its text grows by that line. At the end of the file the bytes left,
// possibly none, become the line, so callers must check for text as well as the outcome.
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
            // Bytes already searched are not searched again after the next read.
            scan = m_bufferEnd;
        }
        if (m_endOfFile || m_fd < 0) {
            m_bufferStart = m_bufferEnd;
            return ReadOutcome::EndOfFile;
        }
        // The record read so far moves to the front, and the read fills the rest.
        if (m_recordStart > 0) {
            // The record start, the line start and the scan position shift by the same amount.
            // With a record start of 5 and an end of 8, three bytes move to the front and the read
            // appends at 3.
            const size_t kept = m_bufferEnd - m_recordStart;
            if (kept > 0) std::memmove(m_buffer.data(), m_buffer.data() + m_recordStart, kept);
            m_bufferStart -= m_recordStart;
            scan -= m_recordStart;
            m_bufferEnd = kept;
            m_recordStart = 0;
        }
        // Grows only when the record alone fills the buffer. Without room the read would ask for
        // zero bytes, and its 0 would pass for the end of the file.
        if (m_bufferEnd == m_buffer.size()) m_buffer.resize(m_buffer.size() * 2);
        const ssize_t n = ::read(m_fd, m_buffer.data() + m_bufferEnd, m_buffer.size() - m_bufferEnd);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_readFailure = Error::fromText("read " + m_sFileName + ": " + systemText(errno));
            m_bufferStart = m_bufferEnd;
            return ReadOutcome::Failure;
        }
        m_bufferEnd += static_cast<size_t>(n);
        // The loop goes round once more and hands out what is left as the last line.
        if (n == 0) m_endOfFile = true;
    }
}

// Counts the line feed and the carriage returns directly before it: 3 for "a\r\r\n". A last line
// without a line feed gives 0, so a carriage return ending it stays data.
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
    // The test of p against the size comes before the subtraction, which would otherwise wrap
    // around.
    return !what.empty() && p <= l.size() && l.size() - p >= what.size() && std::memcmp(l.data() + p, what.data(), what.size()) == 0;
}

size_t fileImporterCSV::find(size_t from, std::string_view what) const {
    const std::string_view l = line();
    // An empty text is never found, whereas string_view::find would report a match at once.
    if (what.empty() || from >= l.size()) return std::string_view::npos;
    if (what.size() == 1) {
        const void* at = std::memchr(l.data() + from, what[0], l.size() - from);
        return at ? static_cast<size_t>(static_cast<const char*>(at) - l.data()) : std::string_view::npos;
    }
    return l.find(what, from);
}

bool fileImporterCSV::isBlankLine() const {
    const std::string_view l = line();
    // Text without a line feed is not blank, which lets the skipping loop in startRecord stop at
    // the end of the file.
    if (l.empty() || l.back() != '\n') return false;
    return std::all_of(l.begin(), l.end() - 1, [](char b) { return b == '\r'; });
}

// False means there is no record to split: out.err is set after a failed read, out.endOfFile when
// nothing is left.
bool fileImporterCSV::startRecord(Record& out) {
    ReadOutcome got;
    for (;;) {
        got = readLine(false);
        if (got == ReadOutcome::Failure) {
            out.err = m_readFailure;
            return false;
        }
        // In a file of one field per record an empty line is a record whose field is NULL: that
        // is how such a row is written, and it must read back as written. Elsewhere it is skipped.
        if (isBlankLine() && m_nFieldsPerRecord != 1) continue;
        break;
    }
    // A last line without a line feed also arrives as EndOfFile, but its text is still a record.
    if (got == ReadOutcome::EndOfFile && line().empty()) {
        out.endOfFile = true;
        return false;
    }
    return true;
}

bool fileImporterCSV::splitRecord(Record& out) {
    const std::string_view quote = m_dialect.quote;
    const std::string_view sep = m_dialect.sep;
    size_t pos = 0;
    // The quick split looks at one byte of each, so m_plainSplit may hold only for a one-byte
    // separator and quote. When it meets a quote it leaves m_fields as it was, and the loop below
    // starts over at position 0.
    bool lastField = m_plainSplit && splitUnquotedLine(line().substr(0, line().size() - lengthOfNewLine()), sep[0], quote[0], m_fields);
    if (lastField)
        for (const FieldSpan& f : m_fields) m_nRecordByteCount += fieldByteCount(f);
    while (!lastField) {
        FieldSpan field;
        const bool read = startsWith(pos, quote) ? readQuotedField(out, pos, field, lastField)
                                                 : readPlainField(out, pos, field, lastField);
        if (!read) return false;
        m_nRecordByteCount += fieldByteCount(field);
        m_fields.push_back(field);
    }
    return true;
}

// Appends the next line to the record while a quoted field is still open. Positions count from the
// record's start, so they stay valid when readLine moves or grows the buffer; a view from line()
// does not.
bool fileImporterCSV::continueQuotedField(Record& out, size_t& searchFrom) {
    if (m_endOfFile && m_bufferStart >= m_bufferEnd) {
        failParse(out, formatText("extraneous quote (%v) in field", m_dialect.quote));
        return false;
    }
    // A quote never spans lines (it is not a line feed), so the search goes on in what is
    // appended.
    const size_t had = line().size();
    searchFrom = std::max(searchFrom, had);
    const ReadOutcome more = readLine(true);
    if (more == ReadOutcome::Failure) {
        out.err = m_readFailure;
        return false;
    }
    // A last line without a line feed also gives EndOfFile but adds text, which may hold the
    // closing quote.
    if (more == ReadOutcome::EndOfFile && line().size() == had) {
        // Nothing followed the last line: the error names that line.
        --m_nLineNumber;
        failParse(out, formatText("extraneous quote (%v) in field", m_dialect.quote));
        return false;
    }
    return true;
}

// Finds the closing quote, reading on over line ends. In "a""b",c the pair at 2 and 3 sends a" to
// m_unescaped, the quote at 5 closes the field and adds b, and pos becomes 7. An empty quoted
// field keeps null false, which sets it apart from NULL.
bool fileImporterCSV::readQuotedField(Record& out, size_t& pos, FieldSpan& field, bool& lastField) {
    const std::string_view quote = m_dialect.quote;
    const std::string_view sep = m_dialect.sep;
    size_t start = pos + quote.size();
    size_t searchFrom = start;
    const size_t unescapedFrom = m_unescaped.size();
    bool multi = false;
    for (;;) {
        size_t q = find(searchFrom, quote);
        if (q == std::string_view::npos) {
            if (!continueQuotedField(out, searchFrom)) return false;
            continue;
        }
        const size_t after = q + quote.size();
        if (startsWith(after, quote)) {
            const std::string_view l = line();
            // The copy runs through the first quote of the pair, and the search resumes behind the
            // second, so one quote remains.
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
            failParse(out, formatText("extraneous quote (%v) in field", m_dialect.quote));
            return false;
        }
        if (multi) {
            const std::string_view l = line();
            m_unescaped.insert(m_unescaped.end(), l.begin() + static_cast<ptrdiff_t>(start),
                               l.begin() + static_cast<ptrdiff_t>(q));
            field.unescaped = true;
            field.offset = unescapedFrom;
            field.length = m_unescaped.size() - unescapedFrom;
        } else {
            // Without doubled quotes the field stays a window of the record's text and nothing is
            // copied.
            field.offset = start;
            field.length = q - start;
        }
        lastField = ends;
        return true;
    }
}

bool fileImporterCSV::readPlainField(Record& out, size_t& pos, FieldSpan& field, bool& lastField) {
    const std::string_view quote = m_dialect.quote;
    const std::string_view sep = m_dialect.sep;
    // Fields are short: one pass over the bytes finds the separator and any quote.
    size_t s;
    // Stays true for longer separators or quotes, so the check below always searches their fields;
    // findSeparator sets it exactly.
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
        // The end never falls before pos, where the length would wrap around. After a separator
        // that ends the line both are equal, giving a last field that is NULL.
        end = std::max(pos, line().size() - lengthOfNewLine());
        lastField = true;
    }
    field.offset = pos;
    field.length = end - pos;
    field.null = field.length == 0;
    if (!field.null && quoted && line().substr(pos, field.length).find(quote) != std::string_view::npos) {
        failParse(out, formatText("bare quote (%v) in non-quoted-field", m_dialect.quote));
        return false;
    }
    if (!lastField) pos = s + sep.size();
    return true;
}

// Reads and checks one record, whose fields stay in m_fields as windows. A row with endOfFile set
// is a last record without a line feed; endOfFile without a row means nothing was left.
fileImporterCSV::Record fileImporterCSV::processRecord() {
    Record out;
    m_nRecordByteCount = 0;
    if (!startRecord(out)) return out;
    // Counted before the split, so a record that fails to parse has its number too.
    ++m_nRecordNumber;
    m_fields.clear();
    m_unescaped.clear();
    if (!splitRecord(out)) return out;

    const auto count = static_cast<int64_t>(m_fields.size());
    if (m_nFieldsPerRecord == 0) {
        // With no count set, the first record fixes it: after one of three fields, a record of two
        // is refused.
        m_nFieldsPerRecord = count;
    } else if (count != m_nFieldsPerRecord) {
        m_nColumnNumber = 0;
        failParse(out, formatText("wrong number of fields in record, expected value is %v actual value is %v",
                                  m_nFieldsPerRecord, count));
        return out;
    }
    out.row = true;
    out.endOfFile = !line().empty() && line().back() != '\n';
    return out;
}

// Copies the current fields into storage of their own, since the next record reuses the buffer and
// m_unescaped.
void fileImporterCSV::holdRecord(uint64_t size) {
    m_heldBytes.clear();
    m_heldFields.clear();
    for (const FieldSpan& f : m_fields) {
        const auto bytes = fieldBytes(f);
        // The offset is taken before the bytes are appended: ab, NULL and c get offsets 0, 2 and
        // 2. All windows now lie in m_heldBytes, so unescaped is false.
        m_heldFields.push_back(FieldSpan{f.null, false, m_heldBytes.size(), bytes.size()});
        m_heldBytes.insert(m_heldBytes.end(), bytes.begin(), bytes.end());
    }
    m_held = true;
    m_lastRecordByteCount = size;
}

}  // namespace vellamar::driver::csvimport
