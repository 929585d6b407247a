// The CSV reader's segments: records become rows of VARCHAR bound values, or packed rows, handed
// out in segments that fit a request message.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "driver/values/csv_importer.hpp"

namespace vellamar::driver {

namespace csvimport {

// The records of a segment as rows of bound values, each row over a copy of its bytes.
class fileImporterCSV::ValueRecords {
public:
    using Fits = std::function<Fit(uint64_t taken, const ImportedRow& record)>;
    ValueRecords(fileImporterCSV& reader, BatchSegment& out, Fits fits) : m_reader(reader), out(out), m_fits(std::move(fits)) {}
    // Builds the whole row before the limit is tested, because a measure needs the finished
    // values; add() then moves that same row out. So add() may follow only a fit() for the same
    // record, and a row that is not added is simply replaced by the next fit().
    Fit fit(uint64_t taken) {
        // The fields become windows of this shared copy rather than of the read buffer, which the
        // next record may overwrite.
        auto bytes = std::make_shared<const Bytes>(m_reader.line().begin(), m_reader.line().end());
        m_record = row(m_reader.m_fields, bytes, m_reader.m_unescaped);
        return m_fits(taken, m_record);
    }
    void add() { out.rows.push_back(std::move(m_record)); }
    // No unescaped bytes are passed here, so a held field must not be flagged as unescaped: its
    // offset has to count within the held bytes.
    void addHeld() { out.rows.push_back(row(m_reader.m_heldFields, std::make_shared<const Bytes>(m_reader.m_heldBytes), {})); }
    void clear() { out.rows.clear(); }

    fileImporterCSV& m_reader;
    // readSegment reaches the result through this member, so each class used as its Rows has to
    // offer it under this name.
    BatchSegment& out;

private:
    static ImportedRow row(const std::vector<FieldSpan>& fields, const SharedBytes& bytes, std::span<const uint8_t> unescaped) {
        ImportedRow row;
        row.reserve(fields.size());
        for (const FieldSpan& f : fields) {
            if (f.null) {
                row.push_back(newVellamarBoundNull(kVarchar, 0, 0, 0, 0));
            } else if (f.unescaped) {
                // The offset of such a field counts within the unescaped bytes, not within the
                // line, so it cannot be a window of the shared copy and gets bytes of its own.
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
    // Measures the record from field lengths alone and writes nothing to the store, so a record
    // that turns out not to fit leaves no trace there. The header returns early with size 0, which
    // also keeps its field count from deciding the room.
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
        // Copies the line whole, separators and quotes included, so that each field's offset
        // within the line only needs `*at` added to it.
        const auto at = m_into.appendArenaBytes(text);
        // When the arena had no room, every field is still appended, as a failure, so the row
        // keeps its full width.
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

// A maxSegmentSize of 0 means no limit. The sum is taken in 64 bits and cannot wrap: with a limit
// of 1000 and 900 taken, a record of 100 still fits and one of 101 is held for the next segment.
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
        // Asked once per segment, with the field count of the first record measured; later records
        // of the segment are held to the same room.
        if (!room) room = measure.roomForRecords(record.size());
        const uint64_t size = measure.recordSize(record);
        return Fit{taken + size <= *room, size};
    });
    readSegment(false, rows);
    return out;
}

PackedSegment fileImporterCSV::getPackedSegment(const RecordMeasure& measure, PackedStore& into) {
    PackedSegment out;
    // The rows live in the caller's store, not in the returned segment, so the previous segment's
    // rows must be done with before the same store is passed again.
    into.clear();
    PackedRecords rows(*this, out, into, measure);
    readSegment(false, rows);
    return out;
}

// Runs one segment: the held record first, then for each new record fit() and either add() or
// holdRecord(). A parse error outside rush filling skips its record and is reported along with the
// good rows; any other error empties the segment and ends it.
template <typename Rows>
void fileImporterCSV::readSegment(bool rushfilling, Rows& rows) {
    auto& out = rows.out;
    ++m_nSegmentNumber;
    // Must be set before any record is read, since fieldByteCount depends on it: a field of 40000
    // bytes counts 4 normally, but 40000 when rush filling.
    m_bRushfilling = rushfilling;
    uint64_t segmentBytes = 0;
    bool hasData = false;
    if (m_held) {
        rows.addHeld();
        m_held = false;
        segmentBytes = m_lastRecordByteCount;
        // Takes back the decrement made when the record was held, so it gets its own number again.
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
        // Without hasData a record is taken whatever its size, so an oversized one gets a segment
        // to itself instead of being held forever. The number test uses the file-wide record
        // number: the first segment ends at record 16381 at the latest, and the next can run from
        // 16382 to 32764, which is 16383 records.
        if (hasData && (!fit.fits || m_nRecordNumber % kRecordsPerSegment == kRecordsPerSegment - 1)) {
            holdRecord(fit.size);
            // lastRecordNumber must name the last record handed out, not the one held back.
            --m_nRecordNumber;
            // The held-back record was read whole; the end of the file, if it came with it, is
            // met again by the next call.
            break;
        }
        // The header's size is added too, though its row is not; the measured variants report it
        // as 0.
        segmentBytes += fit.size;
        if (!header && !m_fields.empty()) {
            rows.add();
            hasData = true;
        }
    }
    // A file with only a header counts as having no records. In later segments, no rows and no
    // error is the normal sign of the end, and if parse errors were collected, those are reported
    // instead.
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
    // Parse errors are handed out with the segment they arose in, and the next segment starts with
    // an empty chain.
    m_errChain.reset();
}

}  // namespace csvimport

using csvimport::fileImporterCSV;

// The importer takes over `fd` and closes it in close() or, failing that, in its destructor; the
// caller must not close it as well.
std::shared_ptr<fileImporter> newFileImporterCSV(std::string fileName, int fd, uint64_t fileSize,
                                                 std::string_view fieldSeparator, std::string_view fieldQuote) {
    return std::make_shared<fileImporterCSV>(std::move(fileName), fd, fileSize, fieldSeparator, fieldQuote);
}

// The descriptor is closed here on each failure after the open and passes to the importer on
// success. The type is checked last, so a file that cannot be opened reports that error even when
// its type is unknown too.
Result<std::shared_ptr<fileImporter>> newFileImporter(const std::string& fileName, int64_t fileType,
                                                      std::string_view fieldSeparator, std::string_view fieldQuote) {
    // The system call would stop at a NUL byte and open a different file than the one named.
    if (fileName.find('\0') != std::string::npos) return fail(Error::fromText("open " + fileName + ": invalid argument"));
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromText("open " + fileName + ": " + csvimport::systemText(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // The text is made before the close, which could overwrite errno.
        Error err = Error::fromText("stat " + fileName + ": " + csvimport::systemText(errno));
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
