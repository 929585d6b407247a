// The CSV reader over arbitrary file bytes, with a separator and quote taken from the input.
// Nothing may read past a line or loop; every row has the header's field count, records come out
// in order, and a reader at the end of its file stays there. Read packed, the file gives the same
// segments as read into values.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/values/data_files.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

// A request's measure: a record costs its texts' bytes and one more per field.
class FuzzMeasure final : public RecordMeasure {
public:
    explicit FuzzMeasure(uint64_t room) : m_room(room) {}
    uint64_t roomForRecords(size_t) const override { return m_room; }
    uint64_t recordSize(const ImportedRow& record) const override {
        uint64_t n = record.size();
        for (const auto& v : record) n += v.m_abyValue.size();
        return n;
    }
    uint64_t recordSize(std::span<const PackedValue> record) const override {
        uint64_t n = record.size();
        for (const auto& v : record) n += v.present() ? v.size : 0;
        return n;
    }

private:
    uint64_t m_room;
};

int fileOf(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("csv", MFD_CLOEXEC);
    if (fd < 0) abort();
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::write(fd, data + off, size - off);
        if (n <= 0) abort();
        off += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// The same file read into packed segments and into segments of values: the same records, record
// numbers and errors.
void comparePackedWithValues(const uint8_t* data, size_t size, const std::string& sep, const std::string& quote, uint64_t room) {
    auto values = newFileImporterCSV("fuzz.csv", fileOf(data, size), size, sep, quote);
    auto packed = newFileImporterCSV("fuzz.csv", fileOf(data, size), size, sep, quote);
    const FuzzMeasure measure(room);
    PackedStore store;
    for (int segment = 0; segment < 100000; ++segment) {
        BatchSegment v = values->getBatchSegment(measure);
        PackedSegment p = packed->getPackedSegment(measure, store);
        if (v.lastRecordNumber != p.lastRecordNumber || v.parseError != p.parseError || v.err.has_value() != p.err.has_value() ||
            (v.err && v.err->text() != p.err->text()) || v.rows.size() != store.rowCount())
            abort();
        for (size_t r = 0; r < v.rows.size(); ++r) {
            const auto row = store.row(r);
            if (row.size() != v.rows[r].size()) abort();
            for (size_t i = 0; i < row.size(); ++i) {
                const VellamarValue& want = v.rows[r][i];
                if (row[i].present() != want.m_bPresent) abort();
                const auto got = store.bytes(row[i]);
                if (!std::equal(got.begin(), got.end(), want.m_abyValue.span().begin(), want.m_abyValue.span().end())) abort();
            }
        }
        if (v.rows.empty() || (v.err && !v.parseError)) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Byte 0 picks the separator, byte 1 the quote, byte 2 the segment size; the rest is the file.
    static const char* const kSeparators[] = {",", ";", "\t", "|", "\xC2\xA7"};
    static const char* const kQuotes[] = {"\"", "'", "\xC2\xAB"};
    const std::string sep = kSeparators[data[0] % 5];
    const std::string quote = kQuotes[data[1] % 3];
    const uint32_t maxSize = data[2] < 128 ? 0 : data[2] - 120u;
    const bool rushfilling = (data[2] & 1) != 0;
    auto reader = newFileImporterCSV("fuzz.csv", fileOf(data + 3, size - 3), size - 3, sep, quote);
    size_t width = 0;
    int64_t lastRecord = -1;
    for (int segment = 0; segment < 100000; ++segment) {
        BatchSegment seg = reader->getBatchSegment(maxSize, rushfilling);
        if (seg.err && !seg.parseError) break;
        if (seg.err && rushfilling) break;
        if (seg.rows.empty() && !seg.err) {
            if (!reader->getBatchSegment(maxSize, rushfilling).rows.empty()) abort();
            break;
        }
        if (seg.lastRecordNumber < lastRecord) abort();
        lastRecord = seg.lastRecordNumber;
        if (seg.rows.size() > 16383) abort();
        for (const auto& row : seg.rows) {
            if (width == 0) width = row.size();
            if (row.empty() || row.size() != width) abort();
            for (const auto& v : row) {
                if (v.CookedDataType() != 448) abort();
                if (v.m_bPresent && v.m_abyValue.size() > size) abort();
            }
        }
    }
    (void)reader->String();
    (void)reader->close();
    comparePackedWithValues(data + 3, size - 3, sep, quote, maxSize == 0 ? UINT64_MAX : maxSize);
    return 0;
}
