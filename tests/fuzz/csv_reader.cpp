// The CSV reader over arbitrary file bytes, with a separator and quote taken from the input.
// Nothing may read past a line or loop; every row has the header's field count, records come out
// in order, and a reader at the end of its file stays there.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/values/data_files.hpp"

using namespace vellamar;
using namespace vellamar::driver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // Byte 0 picks the separator, byte 1 the quote, byte 2 the segment size; the rest is the file.
    static const char* const kSeparators[] = {",", ";", "\t", "|", "\xC2\xA7"};
    static const char* const kQuotes[] = {"\"", "'", "\xC2\xAB"};
    const std::string sep = kSeparators[data[0] % 5];
    const std::string quote = kQuotes[data[1] % 3];
    const uint32_t maxSize = data[2] < 128 ? 0 : data[2] - 120u;
    const bool rushfilling = (data[2] & 1) != 0;
    int fd = ::memfd_create("csv", MFD_CLOEXEC);
    if (fd < 0) abort();
    size_t off = 3;
    while (off < size) {
        ssize_t n = ::write(fd, data + off, size - off);
        if (n <= 0) abort();
        off += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    auto reader = newFileImporterCSV("fuzz.csv", fd, size - 3, sep, quote);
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
    return 0;
}
