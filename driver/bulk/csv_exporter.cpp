// The CSV writer: one record per result row, quoted so that the reader gets the same texts back,
// NULL and the empty text kept apart.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/format.hpp"
#include "driver/bulk/csv_dialect.hpp"
#include "driver/bulk/data_files.hpp"

namespace vellamar::driver {

namespace {

// append hands the file blocks of this size; only close() flushes a smaller rest.
constexpr size_t kWriteBufferSize = 10240;

std::string systemText(int err) { return std::error_code(err, std::system_category()).message(); }

// to_chars writes an int8_t as a number, where a stream would print a character. The lowest
// int64_t takes 20 characters, so the buffer is long enough for each type used here and the result
// needs no check.
template <typename T>
std::string integerText(T v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Owns the descriptor and gathers records in a buffer. A successful exportRecord therefore means
// buffered, not written: a failing write may show at a later row or only at close().
class fileExporterCSV final : public fileExporter {
public:
    fileExporterCSV(std::string path, int fd, std::string_view sep, std::string_view quote)
        : m_sExportFilePath(std::move(path)), m_fd(fd), m_dialect(csvDialect(sep, quote)) {
        m_buffer.reserve(kWriteBufferSize);
    }
    // A destructor cannot report, so a failure of the last flush is lost here; call close() first
    // to learn whether the file is complete.
    ~fileExporterCSV() override { (void)close(); }

    // Closes the descriptor even when the flush failed, and the flush's error wins over one from
    // closing. Once closed, further calls do nothing and return success.
    Status close() override {
        if (m_fd < 0) return {};
        Status st = flush();
        const int fd = m_fd;
        // Cleared before closing, so no later call closes the same number again, which could by
        // then belong to another open file.
        m_fd = -1;
        // The file system may report a deferred write failure only here (a full disk over NFS).
        if (::close(fd) != 0 && st) st = fail(Error::fromText("close " + m_sExportFilePath + ": " + systemText(errno)));
        if (!st) m_writeFailure = st.error();
        return st;
    }

    // append returns nothing, so a write that fails in the middle of a row shows only in
    // m_writeFailure, which the last line turns into this row's status.
    Status exportRecord(std::span<const sqlaccess::Value> row, int64_t, bool) override {
        if (m_writeFailure) return fail(*m_writeFailure);
        if (m_fd < 0) return fail(Error::fromText("write " + m_sExportFilePath + ": file already closed"));
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0) append(m_dialect.sep);
            if (auto st = writeValue(row[i]); !st) return st;
        }
        append("\n");
        return statusOf(m_writeFailure);
    }

    const std::string& getFileExportPath() const override { return m_sExportFilePath; }

    std::string String() const override {
        return formatText("fileExporterCSV: fileExporterBase(m_sExportFilePath=%v m_bRushOutputing=%v) m_rFieldSeparator=%v "
                        "m_rFieldQuote=%v m_RecNumber=%v",
                        m_sExportFilePath, false, m_dialect.separatorCodePoint, m_dialect.quoteCodePoint, m_nRecordNumber);
    }

private:
    // NULL writes nothing between its separators, while an empty text becomes a pair of quotes:
    // with comma and double quote, the row NULL, '', 7 gives ,"",7. Success here says only that
    // the type can be written.
    Status writeValue(const sqlaccess::Value& v) {
        switch (sqlaccess::kindOf(v)) {
            case sqlaccess::ValueKind::Null: return {};
            case sqlaccess::ValueKind::Int8: writeField(integerText(std::get<int8_t>(v))); return {};
            case sqlaccess::ValueKind::Int16: writeField(integerText(std::get<int16_t>(v))); return {};
            case sqlaccess::ValueKind::Int32: writeField(integerText(std::get<int32_t>(v))); return {};
            case sqlaccess::ValueKind::Int64: writeField(integerText(std::get<int64_t>(v))); return {};
            case sqlaccess::ValueKind::Double: writeField(csvDoubleText(std::get<double>(v))); return {};
            case sqlaccess::ValueKind::Text: writeField(std::get<std::string>(v)); return {};
            default:
                // Writing some other text in its place would leave a file that reads back different.
                return fail(Error::fromText(formatText("write %v: a value of type %v cannot be written to a CSV file",
                                                     m_sExportFilePath, sqlaccess::kindName(sqlaccess::kindOf(v)))));
        }
    }

    // The test for a quote comes before the one for separators and line ends, because only that
    // branch doubles quotes: a text holding both must take it.
    void writeField(std::string_view text) {
        if (text.empty()) {
            append(m_dialect.quote);
            append(m_dialect.quote);
        } else if (text.find(m_dialect.quote) != std::string_view::npos) {
            append(m_dialect.quote);
            size_t from = 0;
            // Each piece runs up to and including a quote, then the quote is written once more:
            // a"b goes out as a" then " then b, which inside the outer quotes reads "a""b".
            // Stepping by the quote's size also serves a quote of several bytes.
            for (size_t q = text.find(m_dialect.quote); q != std::string_view::npos; q = text.find(m_dialect.quote, from)) {
                append(text.substr(from, q + m_dialect.quote.size() - from));
                append(m_dialect.quote);
                from = q + m_dialect.quote.size();
            }
            append(text.substr(from));
            append(m_dialect.quote);
        } else if (text.find(m_dialect.sep) != std::string_view::npos || text.find_first_of("\r\n") != std::string_view::npos) {
            append(m_dialect.quote);
            append(text);
            append(m_dialect.quote);
        } else {
            append(text);
        }
    }

    // Fills the buffer exactly and never past its reserved size: with 10000 bytes held, 500 more
    // go in as 240, a flush, then 260.
    void append(std::string_view bytes) {
        while (!bytes.empty()) {
            const size_t room = kWriteBufferSize - m_buffer.size();
            const size_t n = std::min(room, bytes.size());
            m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
            bytes.remove_prefix(n);
            // After a write failure flush() keeps failing, and this return is what ends the loop
            // once the buffer is full and no room is left.
            if (m_buffer.size() == kWriteBufferSize && !flush()) return;
        }
    }

    Status flush() {
        if (m_writeFailure) return fail(*m_writeFailure);
        size_t done = 0;
        // write may take fewer bytes than offered, so the loop goes on behind those taken; a call
        // interrupted by a signal is repeated.
        while (done < m_buffer.size()) {
            ssize_t n = ::write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                m_writeFailure = Error::fromText("write " + m_sExportFilePath + ": " + systemText(errno));
                // The block is dropped, not tried again: part of it may already be in the file.
                m_buffer.clear();
                return fail(*m_writeFailure);
            }
            done += static_cast<size_t>(n);
        }
        m_buffer.clear();
        return {};
    }

    std::string m_sExportFilePath;
    int m_fd = -1;
    int64_t m_nRecordNumber = -1;
    CsvDialect m_dialect;
    std::string m_buffer;
    // The first failure, kept for good: exportRecord refuses further rows with it, since the file
    // would have a gap before them.
    std::optional<Error> m_writeFailure;
};

}  // namespace

// 100 becomes 1e+02 and 1.5 becomes 1.5e+00. The longest finite value takes 24 characters, so the
// buffer is long enough.
std::string csvDoubleText(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[40];
    // Without a precision the scientific form is the shortest that reads back to the same number.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    return std::string(buf, r.ptr);
}

Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& filePath, int64_t fileType,
                                                      std::string_view fieldSeparator, std::string_view fieldQuote) {
    // c_str() would end at the NUL and open a different, shorter path.
    if (filePath.find('\0') != std::string::npos) return fail(Error::fromText("open " + filePath + ": invalid argument"));
    // Checked before the open, which empties an existing file: an unknown type leaves that file as
    // it was.
    if (fileType != kFileTypeCSV) return fail(Error::fromText(formatText("unknown file type %v", fileType)));
    int fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::fromText("open " + filePath + ": " + systemText(errno)));
    return std::shared_ptr<fileExporter>(std::make_shared<fileExporterCSV>(filePath, fd, fieldSeparator, fieldQuote));
}

}  // namespace vellamar::driver
