// The CSV writer: one record per result row, quoted so that the reader gets the same texts back,
// NULL and the empty text kept apart.
//
// Records are rendered straight into one growing text: integers two digits at a time, doubles
// through std::to_chars on the stack, texts copied once, and a text is looked at sixteen bytes at
// a time for the few bytes that can make it need quotes before the exact rules run.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/bytes.hpp"
#include "common/format.hpp"
#include "driver/values/csv_text.hpp"
#include "driver/values/data_files.hpp"
#include "driver/values/digit_text.hpp"

namespace vellamar::driver {

namespace {

constexpr size_t kWriteBufferSize = 10240;
constexpr size_t kNumberTextSize = kCsvNumberTextSize;

std::string systemText(int err) { return std::error_code(err, std::system_category()).message(); }

// `digits` over 10^`k`, less the zeros that end the digits, which go before any digit is written:
// a branch a digit, taken as often as the numbers end in zeros, costs more than the divisions of
// the rare number that does.
void dropEndingZeros(uint64_t& digits, int& k) {
    while (digits % 10 == 0 && digits != 0) {
        digits /= 10;
        --k;
    }
}

// `digits` over 10^`k` in the scientific form std::to_chars gives: the digits, which do not end in
// a zero, the point after the first, and the exponent of two digits (the callers' numbers lie
// within 10^-9 and 10^15).
size_t scientificText(char* out, bool negative, uint64_t digits, int k) {
    char* p = out;
    *p = '-';
    p += negative;
    // The digits go one place to the right, and the first then moves to the left of the point.
    const unsigned count = digitCount(digits);
    writeCountedDigits(p + 1, digits, count);
    p[0] = p[1];
    p[1] = '.';
    // One digit alone takes no point.
    p += count + (count > 1 ? 1 : 0);
    const int exponent = static_cast<int>(count) - 1 - k;
    p[0] = 'e';
    p[1] = exponent < 0 ? '-' : '+';
    writePair(p + 2, static_cast<uint32_t>(exponent < 0 ? -exponent : exponent));
    return static_cast<size_t>(p + 4 - out);
}

// Whether a positive double is exactly a decimal of at most 15 digits with at most 8 after the
// point, and then those digits without the zeros that end them, and k where the double is the
// digits over 10^k. Its odd mantissa times 2^-z is the mantissa times 5^z over 10^z, whose last
// digit is not 0: the decimal has z digits after the point, and no fewer. Found with integers
// alone, where the general test divides.
bool exactShortDecimal(double magnitude, uint64_t& digits, int& k) {
    // (10^15 - 1) / 5^z: the largest odd mantissa whose decimal has at most 15 digits.
    static constexpr uint64_t kMostMantissa[] = {999999999999999, 199999999999999, 39999999999999, 7999999999999, 1599999999999,
                                                 319999999999,    63999999999,     12799999999,    2559999999};
    static constexpr uint64_t kFives[] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625};
    const auto bits = std::bit_cast<uint64_t>(magnitude);
    const auto biased = static_cast<int>(bits >> 52);
    // Zero, subnormal numbers, infinities and NaN take the general way.
    if (biased == 0 || biased >= 0x7ff) return false;
    uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const int zeros = std::countr_zero(mantissa);
    mantissa >>= zeros;
    const int exponent = biased - 1075 + zeros;
    if (exponent >= 0) {
        if (!(magnitude < 1e15)) return false;
        // Within the signed range, whose conversion is one instruction.
        digits = static_cast<uint64_t>(static_cast<int64_t>(magnitude));
        k = 0;
        dropEndingZeros(digits, k);
        return true;
    }
    // An odd mantissa times 5^z ends in 5: no zeros to drop.
    const int z = -exponent;
    if (z > 8 || mantissa > kMostMantissa[z]) return false;
    digits = mantissa * kFives[z];
    k = z;
    return true;
}

// The shortest text of a double that is the nearest double to a decimal of at most 15 digits
// with at most 8 after the point, or 0 when it is not one (or is zero). Such a decimal is the
// double's shortest text: decimals of 15 digits lie further apart than the doubles around them,
// so no other decimal as short reads back to the same double. Written in the scientific form
// std::to_chars gives, without its general search.
size_t shortDecimalText(char* out, double d) {
    static constexpr double kPowers[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double magnitude = std::fabs(d);
    uint64_t digits = 0;
    int k = 0;
    if (exactShortDecimal(magnitude, digits, k)) return scientificText(out, d < 0, digits, k);
    if (!(magnitude >= 1e-8 && magnitude < 1e15)) return 0;
    for (k = 0; k < 9; ++k) {
        const double scaled = magnitude * kPowers[k];
        if (scaled >= 1e15) return 0;
        if (scaled != std::floor(scaled) || scaled / kPowers[k] != magnitude) continue;
        digits = static_cast<uint64_t>(scaled);
        int power = k;
        dropEndingZeros(digits, power);
        return scientificText(out, d < 0, digits, power);
    }
    return 0;
}

// Appends one field: the text as it is, or quoted (its quotes doubled) where a reader would
// otherwise take it for something else.
void appendField(std::string& out, std::string_view text, const CsvStyle& style) {
    const size_t at = out.size();
    out.resize_and_overwrite(at + style.mostFieldBytes(text.size()),
                             [&](char* p, size_t) { return static_cast<size_t>(writeCsvField(p + at, text, style) - p); });
}

template <typename T>
size_t numberText(char* out, T v) {
    if constexpr (std::is_same_v<T, double>) return csvDoubleText(out, v);
    else return csvIntegerText(out, v);
}

template <typename T>
void appendNumber(std::string& out, T v, const CsvStyle& style) {
    if (style.numbersPlain) {
        // Written straight behind the records, in room the text keeps from record to record.
        const size_t at = out.size();
        out.resize_and_overwrite(at + kNumberTextSize, [&](char* p, size_t) { return at + numberText(p + at, v); });
        return;
    }
    char buf[kNumberTextSize];
    appendField(out, std::string_view(buf, numberText(buf, v)), style);
}

Error unwritable(const std::string& path, sqlaccess::ValueKind kind) {
    // Writing some other text in its place would leave a file that reads back different.
    return Error::fromText(
        formatText("write %v: a value of type %v cannot be written to a CSV file", path, sqlaccess::kindName(kind)));
}

// Appends one value's field; a kind without a CSV form is the error and appends nothing.
std::optional<Error> appendValue(std::string& out, const sqlaccess::Value& v, const CsvStyle& style, const std::string& path) {
    switch (sqlaccess::kindOf(v)) {
        case sqlaccess::ValueKind::Null: return std::nullopt;
        case sqlaccess::ValueKind::Int8: appendNumber(out, std::get<int8_t>(v), style); return std::nullopt;
        case sqlaccess::ValueKind::Int16: appendNumber(out, std::get<int16_t>(v), style); return std::nullopt;
        case sqlaccess::ValueKind::Int32: appendNumber(out, std::get<int32_t>(v), style); return std::nullopt;
        case sqlaccess::ValueKind::Int64: appendNumber(out, std::get<int64_t>(v), style); return std::nullopt;
        case sqlaccess::ValueKind::Double: appendNumber(out, std::get<double>(v), style); return std::nullopt;
        case sqlaccess::ValueKind::Text: appendField(out, std::get<std::string>(v), style); return std::nullopt;
        default: return unwritable(path, sqlaccess::kindOf(v));
    }
}

// The one writer of records: the file exporter renders each record it is given with one, and a
// block's rows are rendered with one of their own away from the exporter.
class csvRecordRenderer final : public RecordRenderer, private CsvRecordText {
public:
    csvRecordRenderer(const CsvStyle& style, std::string path) : CsvRecordText(style), m_path(std::move(path)) {}

    void startRows(size_t columnCount) override {
        width = columnCount;
        fields = 0;
        ended = false;
        settle();
        m_rowStart = records.size();
    }

    void value(const sqlaccess::Value& v) override {
        if (!startValue()) return;
        if (auto err = appendValue(records, v, style, m_path)) {
            m_rowFailure = std::move(err);
            settle();
        }
    }

    void cell(const sqlaccess::CellValue& c) override {
        using K = sqlaccess::CellValue::Kind;
        // The common fields go behind the separator in one write into the records' room.
        switch (c.kind) {
            case K::Int32:
                if (style.numbersPlain)
                    return put(kNumberTextSize, [&](char* p) { return numberText(p, static_cast<int32_t>(c.integer)); });
                break;
            case K::Int64:
                if (style.numbersPlain) return put(kNumberTextSize, [&](char* p) { return numberText(p, c.integer); });
                break;
            case K::Double:
                if (style.numbersPlain) return put(kNumberTextSize, [&](char* p) { return numberText(p, c.real); });
                break;
            case K::Text:
                // A number's or a date's text never needs quotes where a number's never does.
                if (c.numericText && style.numbersPlain && !c.text.empty())
                    return put(c.text.size(), [&](char* p) {
                        copyFewBytes(p, c.text.data(), c.text.size());
                        return c.text.size();
                    });
                return put(style.mostFieldBytes(c.text.size()),
                           [&](char* p) { return static_cast<size_t>(writeCsvText(p, c.text, style) - p); });
            default: break;
        }
        otherCell(c);
    }

    // The fields the common ones above leave: each through the general writers.
    [[gnu::noinline]] void otherCell(const sqlaccess::CellValue& c) {
        using K = sqlaccess::CellValue::Kind;
        if (!startValue()) return;
        switch (c.kind) {
            case K::Null: break;
            // Each integer as the value of its own width, as the row's value would hold it.
            case K::Int8: appendNumber(records, static_cast<int8_t>(c.integer), style); break;
            case K::Int16: appendNumber(records, static_cast<int16_t>(c.integer), style); break;
            case K::Int32: appendNumber(records, static_cast<int32_t>(c.integer), style); break;
            case K::Int64: appendNumber(records, c.integer, style); break;
            case K::Double: appendNumber(records, c.real, style); break;
            case K::Text: appendField(records, c.text, style); break;
            case K::Bytes: m_rowFailure = unwritable(m_path, sqlaccess::ValueKind::Bytes); break;
            case K::Other: m_rowFailure = unwritable(m_path, sqlaccess::ValueKind::Opaque); break;
        }
        settle();
    }

    void endRow() override {
        if (ended) {
            // Written whole by the decoder, which only ever writes a row with nothing failed.
            ended = false;
            fields = 0;
            m_rowStart = records.size();
            return;
        }
        if (fields == width && m_open == width && width != 0) {
            // A whole row and no failure (every value is rendered): the common end, without the checks below.
            records.push_back('\n');
            fields = 0;
            m_rowStart = records.size();
            return;
        }
        if (m_failure) return;
        if (fields != width) {
            // A row of another width was never written.
            records.resize(m_rowStart);
        } else if (m_rowFailure) {
            // The part of the row before the value stays, as it did when records were written value by value.
            m_failure = std::move(m_rowFailure);
        } else {
            records.push_back('\n');
        }
        m_rowFailure.reset();
        fields = 0;
        m_rowStart = records.size();
        settle();
    }

    void dropPartialRow() override {
        ended = false;
        if (m_failure) return;
        records.resize(m_rowStart);
        m_rowFailure.reset();
        fields = 0;
        settle();
    }

    sqlaccess::DirectRows* directRows() override {
        // What the decoder writes can neither fail nor need quotes here, and the row starts afresh.
        if (m_open != width || fields != 0 || !style.numbersPlain || style.exactOnly) return nullptr;
        return static_cast<CsvRecordText*>(this);
    }

    const std::optional<Error>& failure() const override { return m_failure; }
    void takeRendered(std::string& rendered) override {
        // The text handed in keeps its capacity: the next records grow into it without allocating.
        records.swap(rendered);
        records.clear();
        forgetRow();
    }
    void reset() override {
        records.clear();
        forgetRow();
    }

    // One row of values as a record behind those before it; what stopped it, which is then
    // forgotten, since a refused record does not end the file.
    std::optional<Error> record(std::span<const sqlaccess::Value> row) {
        startRows(row.size());
        for (const sqlaccess::Value& v : row) value(v);
        endRow();
        std::optional<Error> failure = std::exchange(m_failure, std::nullopt);
        settle();
        return failure;
    }
    // The records rendered so far, for their owner to write out and add to.
    std::string& text() { return records; }
    const CsvStyle& csvStyle() const { return style; }

private:
    // Renders the next value of the row, when it is rendered, by `write`, which writes at most
    // `most` bytes at the pointer it is given and returns how many it wrote; counts it either way.
    template <typename Write>
    void put(size_t most, Write write) {
        const size_t i = fields++;
        if (i >= m_open) return;
        const std::string& sep = style.dialect.sep;
        const size_t at = records.size();
        records.resize_and_overwrite(at + sep.size() + most, [&](char* p, size_t) {
            char* const q = i == 0 ? p + at : writeCsvSeparator(p + at, sep);
            return static_cast<size_t>(q - p) + write(q);
        });
    }
    // Whether the next value of the row is rendered; counts it either way.
    bool startValue() {
        const size_t i = fields++;
        if (i >= m_open) return false;
        if (i > 0) {
            if (style.dialect.sep.size() == 1) records.push_back(style.dialect.sep[0]);
            else records.append(style.dialect.sep);
        }
        return true;
    }
    void forgetRow() {
        m_failure.reset();
        m_rowFailure.reset();
        fields = 0;
        ended = false;
        m_rowStart = 0;
        settle();
    }
    // The values of a row rendered from here on: none after a failure.
    void settle() { m_open = m_failure || m_rowFailure ? 0 : width; }

    const std::string m_path;
    // The count of a row's values that are rendered: the columns', or none once a value failed.
    size_t m_open = 0;
    size_t m_rowStart = 0;
    std::optional<Error> m_rowFailure;
    std::optional<Error> m_failure;
};

class fileExporterCSV final : public fileExporter {
public:
    fileExporterCSV(std::string path, int fd, std::string_view sep, std::string_view quote)
        : m_sExportFilePath(std::move(path)), m_fd(fd), m_records(CsvStyle(csvDialect(sep, quote)), m_sExportFilePath) {
        m_records.text().reserve(2 * kWriteBufferSize);
    }
    ~fileExporterCSV() override { (void)close(); }

    Status close() override {
        if (m_fd < 0) return {};
        Status st = flush();
        const int fd = m_fd;
        m_fd = -1;
        // The file system may report a deferred write failure only here (a full disk over NFS).
        if (::close(fd) != 0 && st) st = fail(Error::fromText("close " + m_sExportFilePath + ": " + systemText(errno)));
        if (!st) m_writeFailure = st.error();
        return st;
    }

    Status exportRecord(std::span<const sqlaccess::Value> row, int64_t, bool) override {
        if (auto st = writable(); !st) return st;
        std::optional<Error> unwritten = m_records.record(row);
        if (m_records.text().size() >= kWriteBufferSize) (void)flush();
        if (unwritten) return fail(*unwritten);
        return statusOf(m_writeFailure);
    }

    const std::string& getFileExportPath() const override { return m_sExportFilePath; }

    std::string String() const override {
        return formatText("fileExporterCSV: fileExporterBase(m_sExportFilePath=%v m_bRushOutputing=%v) m_rFieldSeparator=%v "
                        "m_rFieldQuote=%v m_RecNumber=%v",
                        m_sExportFilePath, false, m_records.csvStyle().dialect.separatorCodePoint, m_records.csvStyle().dialect.quoteCodePoint,
                        m_nRecordNumber);
    }

    std::unique_ptr<RecordRenderer> newRecordRenderer() const override {
        return std::make_unique<csvRecordRenderer>(m_records.csvStyle(), m_sExportFilePath);
    }

    Status writeRendered(std::string_view records) override {
        if (auto st = writable(); !st) return st;
        std::string& buffered = m_records.text();
        if (buffered.size() + records.size() < kWriteBufferSize) {
            buffered.append(records);
            return {};
        }
        // A block goes to the file in one call, behind what was buffered.
        if (!writeAll(buffered, records)) return fail(*m_writeFailure);
        buffered.clear();
        return {};
    }

private:
    Status writable() const {
        if (m_writeFailure) return fail(*m_writeFailure);
        if (m_fd < 0) return fail(Error::fromText("write " + m_sExportFilePath + ": file already closed"));
        return {};
    }

    // Both texts, in order; false (and the failure kept) when the file refuses them.
    bool writeAll(std::string_view first, std::string_view second) {
        iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
        size_t at = 0;
        auto skipWritten = [&](size_t n) {
            while (at < 2 && n >= parts[at].iov_len) n -= parts[at++].iov_len;
            if (at < 2) {
                parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + n;
                parts[at].iov_len -= n;
            }
        };
        skipWritten(0);
        while (at < 2) {
            ssize_t n = ::writev(m_fd, parts + at, static_cast<int>(2 - at));
            if (n < 0) {
                if (errno == EINTR) continue;
                m_writeFailure = Error::fromText("write " + m_sExportFilePath + ": " + systemText(errno));
                return false;
            }
            skipWritten(static_cast<size_t>(n));
        }
        return true;
    }

    Status flush() {
        if (m_writeFailure) return fail(*m_writeFailure);
        const bool written = writeAll(m_records.text(), {});
        m_records.text().clear();
        if (!written) return fail(*m_writeFailure);
        return {};
    }

    std::string m_sExportFilePath;
    int m_fd = -1;
    int64_t m_nRecordNumber = -1;
    // The records not yet written: rendered there, with blocks rendered elsewhere added behind them.
    csvRecordRenderer m_records;
    std::optional<Error> m_writeFailure;
};

}  // namespace

size_t csvDoubleText(char* out, double d) {
    if (const size_t n = shortDecimalText(out, d)) return n;
    if (std::isnan(d)) {
        std::memcpy(out, "NaN", 3);
        return 3;
    }
    if (std::isinf(d)) {
        std::memcpy(out, d > 0 ? "+Inf" : "-Inf", 4);
        return 4;
    }
    // Without a precision the scientific form is the shortest that reads back to the same number.
    auto r = std::to_chars(out, out + kNumberTextSize, d, std::chars_format::scientific);
    return static_cast<size_t>(r.ptr - out);
}

std::string csvDoubleText(double d) {
    char buf[kNumberTextSize];
    return std::string(buf, csvDoubleText(buf, d));
}

Result<std::shared_ptr<fileExporter>> newFileExporter(const std::string& filePath, int64_t fileType,
                                                      std::string_view fieldSeparator, std::string_view fieldQuote) {
    if (filePath.find('\0') != std::string::npos) return fail(Error::fromText("open " + filePath + ": invalid argument"));
    if (fileType != kFileTypeCSV) return fail(Error::fromText(formatText("unknown file type %v", fileType)));
    int fd = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(Error::fromText("open " + filePath + ": " + systemText(errno)));
    return std::shared_ptr<fileExporter>(std::make_shared<fileExporterCSV>(filePath, fd, fieldSeparator, fieldQuote));
}

}  // namespace vellamar::driver
