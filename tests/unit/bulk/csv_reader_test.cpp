// The CSV reader: records, quoting, line ends, segments and parse errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "driver/values/data_files.hpp"
#include "tests/unit/bulk/csv_test_files.hpp"

namespace vellamar::driver {
namespace {

using namespace csvfiles;
// Overloads of these in a test file join them rather than hide them.
using csvfiles::texts;

// Each case gives a whole file, header line included, and what one call must return for it. The
// rows leave out the header, and a failed check names its case through the trace.
TEST(CsvReader, RecordsQuotingAndLineEnds) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<TextRow> rows;
        // Records are counted from 1 after the header line. A quoted line feed does not end a
        // record: 'a, line feed, b' and then 'c' make 2 records over three lines.
        int64_t lastRecord;
    };
    // NUL and "" are different results: in 1,,'' the unquoted empty field reads as NULL and the
    // quoted one as empty text. CRs are dropped only where they lead up to the line feed, so 1\r2
    // keeps its CR while 2\r\r\n reads as 2.
    const std::vector<Case> cases = {
        {"two rows", "a,b\n1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}, 2},
        {"CRs before the line end", "a,b\r\n1,2\r\r\n", {{"1", "2"}}, 1},
        {"no last line end", "a,b\r\n1,2", {{"1", "2"}}, 1},
        {"CR inside an unquoted value stays", "a,b\n1\r2,3\n", {{"1\r2", "3"}}, 1},
        {"blank lines skipped", "h,i\n\n\r\n1,2\n\n", {{"1", "2"}}, 1},
        {"null and empty text", "a,b,c\n1,,''\n", {{"1", NUL, ""}}, 1},
        {"trailing separator", "a,b,c\n1,2,\n", {{"1", "2", NUL}}, 1},
        {"trailing separator at end of file", "a,b,c\n1,2,", {{"1", "2", NUL}}, 1},
        {"doubled quote", "x\n'a''b'\n", {{"a'b"}}, 1},
        {"quoted line feed", "x\n'a\nb'\n'c'\n", {{"a\nb"}, {"c"}}, 2},
        {"quoted CR LF and separator", "x,y\n'a\r\nb','c,d'\n", {{"a\r\nb", "c,d"}}, 1},
        {"quoted field ends the file", "x,y\n1,'z'", {{"1", "z"}}, 1},
        {"quoted field before CRs", "x\n'z'\r\r\n", {{"z"}}, 1},
        {"only quotes", "x\n''''\n", {{"'"}}, 1},
        {"blanks kept", "x,y\n a , b \n", {{" a ", " b "}}, 1},
        // A one-field file writes a NULL row as an empty line: it reads back as that row.
        {"one field: empty line is NULL", "x\n1\n\n\r\n2\n", {{"1"}, {NUL}, {NUL}, {"2"}}, 4},
        {"one field: blank lines before the header skipped", "\n\nx\n1\n", {{"1"}}, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchSegment seg = readAll(writeFile(dir, c.file));
        // The message is built only when the assertion fails, which is when err is set, so
        // dereferencing it here is sound. A failure leaves the whole test, so later cases do not
        // run.
        ASSERT_FALSE(seg.err) << seg.err->text();
        EXPECT_FALSE(seg.parseError);
        EXPECT_EQ(texts(seg.rows), c.rows);
        EXPECT_EQ(seg.lastRecordNumber, c.lastRecord);
    }
}

TEST(CsvReader, MultibyteSeparatorAndQuote) {
    TempDir dir;
    // In UTF-8 the separator and the quote are two bytes each and begin with the same byte, so
    // telling them apart takes the full sequence. The second field, a lone pair of quotes, is
    // empty text, while the doubled quote inside a««b stands for one.
    BatchSegment seg = readAll(writeFile(dir, "a§b\n«x§y«§««\n«a««b«§c\n"), "§", "«");
    ASSERT_FALSE(seg.err) << seg.err->text();
    EXPECT_EQ(texts(seg.rows), (std::vector<TextRow>{{"x§y", ""}, {"a«b", "c"}}));
}

TEST(CsvReader, ParseErrors) {
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bare quote", "x\nab'c\n", "parse error in record 1; line 2: bare quote (') in non-quoted-field"},
        {"text after closing quote", "x\n'ab'c\n", "parse error in record 1; line 2: extraneous quote (') in field"},
        {"quote open at end of file", "x\n'ab\ncd\n", "parse error in record 1; line 3: extraneous quote (') in field"},
        {"quote open, no last line end", "x\n'ab", "parse error in record 1; line 2: extraneous quote (') in field"},
        {"field count", "a,b\n1\n",
         "parse error in record 1; line 2: wrong number of fields in record, expected value is 2 actual value is 1"},
        {"line counts blank lines", "h,i\n\n\r\n1\n",
         "parse error in record 1; line 4: wrong number of fields in record, expected value is 2 actual value is 1"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto imp = open(writeFile(dir, c.file));
        BatchSegment seg = imp->getBatchSegment(0, false);
        EXPECT_TRUE(seg.rows.empty());
        EXPECT_TRUE(seg.parseError);
        // Has to be an ASSERT, since the next line dereferences err.
        ASSERT_TRUE(seg.err);
        EXPECT_EQ(seg.err->text(), c.message);
    }
}

TEST(CsvReader, ParseErrorsChainOrStopForLoads) {
    TempDir dir;
    // Records 2 and 4 are broken, one by its field count and one by text after a closing quote,
    // with good records before, between and after them. This shows that reading picks up again at
    // the next line after either kind of error.
    const std::string path = writeFile(dir, "a,b\n1,2\n3\n5,6\n7,'x'y\n9,10\n");

    auto imp = open(path);
    BatchSegment seg = imp->getBatchSegment(0, false);
    EXPECT_EQ(texts(seg.rows), (std::vector<TextRow>{{"1", "2"}, {"5", "6"}, {"9", "10"}}));
    EXPECT_TRUE(seg.parseError);
    ASSERT_TRUE(seg.err);
    // Both errors arrive as one text, joined by a line feed and "Followed by", next to the three
    // good rows of the same segment.
    EXPECT_EQ(seg.err->text(),
              "parse error in record 2; line 3: wrong number of fields in record, expected value is 2 actual value is 1\n"
              "Followed by parse error in record 4; line 5: extraneous quote (') in field");
    // Failed records use up their numbers too: three rows come back, but the last record read is
    // number 5.
    EXPECT_EQ(seg.lastRecordNumber, 5);
    // The file is used up by now. The end shows as a segment with neither rows nor an error, which
    // is what the reading loops in the other tests stop on.
    BatchSegment next = imp->getBatchSegment(0, false);
    EXPECT_TRUE(next.rows.empty());
    EXPECT_FALSE(next.err);  // collected errors are handed out once

    // Needs an importer of its own, because the first one has already read to the end of the file.
    auto load = open(path);
    seg = load->getBatchSegment(0, true);
    EXPECT_TRUE(seg.parseError);
    ASSERT_TRUE(seg.err);
    // The 30 characters compared end just before the line number, so this checks which record
    // failed first and leaves the rest of the text open.
    EXPECT_EQ(seg.err->text().substr(0, 30), "parse error in record 2; line ");
}

TEST(CsvReader, FilesWithoutRecords) {
    TempDir dir;
    // An empty file, a header with and without its line end, and blank lines alone all end in the
    // same error, and it is not flagged as a parse error.
    for (const std::string content : {"", "a,b\n", "a,b", "\n\n"}) {
        SCOPED_TRACE(content);
        const std::string path = writeFile(dir, content);
        auto imp = open(path);
        BatchSegment seg = imp->getBatchSegment(0, false);
        ASSERT_TRUE(seg.err);
        EXPECT_FALSE(seg.parseError);
        EXPECT_EQ(seg.err->text(), "the file " + path + " contains no records");
    }
    // Only failed records: their errors, no rows, and no "no records" error.
    auto imp = open(writeFile(dir, "a,b\n1\n"));
    // The single record has one field where the header has two. It yields no row, yet the file
    // does count as having a record.
    BatchSegment seg = imp->getBatchSegment(0, false);
    EXPECT_TRUE(seg.parseError);
    ASSERT_TRUE(seg.err);
    EXPECT_NE(seg.err->text().find("wrong number of fields"), std::string::npos);
}

TEST(CsvReader, SegmentsOfAtMost16383Records) {
    TempDir dir;
    std::string content = "x\n";
    for (int i = 1; i <= 40000; ++i) content += std::to_string(i) + "\n";
    auto imp = open(writeFile(dir, content));
    std::vector<size_t> sizes;
    std::vector<int64_t> last;
    // Runs on across the segments, so a record lost, repeated or swapped where one segment meets
    // the next fails the comparison.
    int expected = 1;
    for (;;) {
        BatchSegment seg = imp->getBatchSegment(0, false);
        ASSERT_FALSE(seg.err);
        // The end of the file gives no rows and no error. Leaving before the push keeps that
        // closing segment out of both lists.
        if (seg.rows.empty()) break;
        for (const auto& row : seg.rows) ASSERT_EQ(texts(row), TextRow{std::to_string(expected++)});
        sizes.push_back(seg.rows.size());
        last.push_back(seg.lastRecordNumber);
    }
    // The three sizes add up to all 40000 records, and the last record numbers are their running
    // sums: 16381 + 16383 = 32764, and 7236 more make 40000.
    EXPECT_EQ(sizes, (std::vector<size_t>{16381, 16383, 7236}));
    EXPECT_EQ(last, (std::vector<int64_t>{16381, 32764, 40000}));
}

TEST(CsvReader, SegmentsBySize) {
    TempDir dir;
    // Records of 6 bytes against a limit of 10: one row each; a first record of 20 bytes still goes.
    auto imp = open(writeFile(dir, "a,b\n123,456\n123,456\n1234567890,1234567890\n123,456\n"));
    std::vector<std::vector<TextRow>> segments;
    for (;;) {
        BatchSegment seg = imp->getBatchSegment(10, false);
        ASSERT_FALSE(seg.err);
        if (seg.rows.empty()) break;
        segments.push_back(texts(seg.rows));
    }
    EXPECT_EQ(segments, (std::vector<std::vector<TextRow>>{{{"123", "456"}},
                                                          {{"123", "456"}},
                                                          {{"1234567890", "1234567890"}},
                                                          {{"123", "456"}}}));
    // A field over 32000 bytes costs a segment 4 bytes unless it is read for a load.
    const std::string big(40000, 'z');
    auto deferred = open(writeFile(dir, "x,y\n" + big + ",1\n" + big + ",2\n", "big.csv"));
    // Each record costs 4 bytes for the big field and 1 for the other, so both take 10 of the 20
    // allowed even though the text itself is 80002 bytes.
    EXPECT_EQ(deferred->getBatchSegment(20, false).rows.size(), 2u);
    auto load = open(writeFile(dir, "x,y\n" + big + ",1\n" + big + ",2\n", "big.csv"));
    // For a load the big field counts in full: one record is 40001 bytes and two would be 80002,
    // over the limit of 50000. The second record therefore comes with the next call.
    EXPECT_EQ(load->getBatchSegment(50000, true).rows.size(), 1u);
    EXPECT_EQ(load->getBatchSegment(50000, true).rows.size(), 1u);
}

// A request's measure: each record costs its texts' bytes and `perRecord` more; the room depends
// on the number of fields, as a request's description of them does.
class TestMeasure final : public RecordMeasure {
public:
    TestMeasure(uint64_t room, uint64_t perRecord) : m_room(room), m_perRecord(perRecord) {}
    uint64_t roomForRecords(size_t fields) const override {
        askedFields = fields;
        return m_room;
    }
    // Has to give the same cost as the overload for packed values. The comparison of both ways of
    // reading relies on it, as a difference would end their segments at different records.
    uint64_t recordSize(const ImportedRow& record) const override {
        uint64_t n = m_perRecord;
        for (const auto& v : record) n += v.m_abyValue.size();
        return n;
    }
    // A NULL adds nothing beyond the fixed cost per record; its size is not looked at.
    uint64_t recordSize(std::span<const PackedValue> record) const override {
        uint64_t n = m_perRecord;
        for (const auto& v : record) n += v.present() ? v.size : 0;
        return n;
    }
    // Mutable because the const roomForRecords notes here the field count it was last asked about,
    // for the test to check afterwards.
    mutable size_t askedFields = 0;

private:
    uint64_t m_room, m_perRecord;
};

// Cost is the first field's length plus perRecord, as the second field is NULL. In the first case
// three records take 45 of 50 and a fourth would need 60. In the last, 20 + 5 fills the room of 25
// exactly, so those two share a segment and the following 12 opens another.
TEST(CsvReader, MeasuredSegmentsAreAsFullAsTheRoomAllows) {
    struct Case {
        uint64_t room, perRecord;
        // Lengths of the first field, one per record. In the cases below, vector(10, 10) means ten
        // records of length 10, not a list of two lengths.
        std::vector<size_t> recordLengths;
        std::vector<size_t> want;
    } cases[] = {
        // Records of 10 + 5 bytes in 50: three a segment; the one held back opens the next.
        {50, 5, std::vector<size_t>(10, 10), {3, 3, 3, 1}},
        // Exactly full.
        {45, 5, std::vector<size_t>(9, 10), {3, 3, 3}},
        // The header's 40 bytes take no room.
        {16, 6, std::vector<size_t>(4, 2), {2, 2}},
        // A record larger than the room goes alone, and the next ones fill the next segment.
        {30, 0, {10, 40, 10, 10, 10, 10}, {1, 1, 3, 1}},
        // Mixed sizes: 12+12 fit, 12+20 does not; 20 opens the next.
        {25, 0, {12, 12, 20, 5, 12, 1}, {2, 2, 2}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.recordLengths) + " room " + std::to_string(c.room));
        std::string content = std::string(40, 'h') + ",h2\n";
        std::vector<std::string> fields;
        for (size_t k = 0; k < c.recordLengths.size(); ++k) {
            // A different letter for each record lets the final comparison notice records of equal
            // length in the wrong order.
            fields.push_back(std::string(c.recordLengths[k], static_cast<char>('a' + k)));
            content += fields.back() + ",\n";  // the second field NULL
        }
        auto imp = open(writeFile(dir, content));
        // Made anew for each case so that askedFields starts at 0 and the check at the end sees
        // only this file's call.
        const TestMeasure measure(c.room, c.perRecord);
        std::vector<size_t> sizes;
        std::vector<std::string> got;
        for (;;) {
            BatchSegment seg = imp->getBatchSegment(measure);
            ASSERT_FALSE(seg.err);
            if (seg.rows.empty()) break;
            sizes.push_back(seg.rows.size());
            // The dereference relies on the first field not being NULL, which holds as long as no
            // case uses a length of 0: an empty unquoted field would read as NULL.
            for (const auto& row : seg.rows) got.push_back(*texts(row)[0]);
        }
        EXPECT_EQ(sizes, c.want);
        EXPECT_EQ(got, fields);
        EXPECT_EQ(measure.askedFields, 2u);
    }
}

TEST(CsvReader, LongLinesAndValuesOutliveLaterRecords) {
    TempDir dir;
    const std::string a(10000, 'a'), b(9000, 'b');
    // The first record carries 28001 bytes of values over two physical lines. Its texts are
    // compared only after the second record has been read, so they must not point into memory that
    // reading on reuses.
    auto imp = open(writeFile(dir, "x,y\n" + a + ",'" + b + "\n" + b + "'\n1,2\n"));
    BatchSegment seg = imp->getBatchSegment(0, false);
    ASSERT_FALSE(seg.err);
    EXPECT_EQ(texts(seg.rows), (std::vector<TextRow>{{a, b + "\n" + b}, {"1", "2"}}));
}

TextRow texts(const PackedStore& store, size_t r) {
    TextRow out;
    for (const PackedValue& v : store.row(r)) {
        // The type must be the same for NULL values as for present ones. EXPECT is used because
        // gtest's ASSERT macros cannot return from a function that gives back a value.
        EXPECT_EQ(v.type, 448);
        const auto b = store.bytes(v);
        // Presence decides, not length: a present value of zero bytes is empty text and must not
        // turn into NULL.
        if (v.present()) out.emplace_back(std::string(b.begin(), b.end()));
        else out.emplace_back(std::nullopt);
    }
    return out;
}

// A segment as the test compares it: its rows' texts, last record and error.
struct SegmentSeen {
    std::vector<TextRow> rows;
    int64_t lastRecord;
    bool parseError;
    // Empty when the segment had no error, so errors are compared by their text.
    std::string err;
    bool operator==(const SegmentSeen&) const = default;
};

// gtest uses this to print a segment that differs. It gives the number of rows and not their
// texts, which keeps a failure on the big file readable.
std::ostream& operator<<(std::ostream& os, const SegmentSeen& s) {
    return os << s.rows.size() << " rows to record " << s.lastRecord << " parseError " << s.parseError << " " << s.err;
}

// Every segment of the file up to the first without rows or with an error that ends reading.
template <typename Next>
std::vector<SegmentSeen> segments(Next next) {
    std::vector<SegmentSeen> out;
    // The bound makes a reader that never reports its end fail the test instead of hanging it.
    for (int k = 0; k < 1000; ++k) {
        SegmentSeen s = next();
        // Stored before the check for the end, so the closing segment, with its record number and
        // error, is compared as well.
        out.push_back(s);
        // A parse error that comes with rows does not end the reading, since more records may
        // follow it. Any other error does.
        if (s.rows.empty() || (!s.err.empty() && !s.parseError)) break;
    }
    return out;
}

std::vector<SegmentSeen> valueSegments(const std::string& path, const RecordMeasure& measure) {
    auto imp = open(path);
    return segments([&] {
        BatchSegment seg = imp->getBatchSegment(measure);
        return SegmentSeen{texts(seg.rows), seg.lastRecordNumber, seg.parseError, seg.err ? seg.err->text() : ""};
    });
}

std::vector<SegmentSeen> packedSegments(const std::string& path, const RecordMeasure& measure) {
    auto imp = open(path);
    // One store serves all segments of the file. Its texts are copied out after each call, before
    // the next call fills it again.
    PackedStore store;
    return segments([&] {
        PackedSegment seg = imp->getPackedSegment(measure, store);
        SegmentSeen s{{}, seg.lastRecordNumber, seg.parseError, seg.err ? seg.err->text() : ""};
        for (size_t r = 0; r < store.rowCount(); ++r) s.rows.push_back(texts(store, r));
        return s;
    });
}

// Records of every shape, some longer than what the reader reads at a time, over a file several
// times that size: each record's text and the record as read.
struct BigFile {
    std::string text = "k,v,q\n";
    std::vector<TextRow> rows;
};

// Rows follow from k alone, so each call builds the same file. For k = 1, v is 37 times 'b' and q
// is x1, a quote, CR LF, a quote and y.
BigFile bigFile() {
    BigFile f;
    for (int k = 0; k < 30000; ++k) {
        // Lengths run from 0 to 100. Each k divisible by 101, 0 included, gives an empty v, which
        // is written without quotes and so expected back as NULL below.
        std::string v(static_cast<size_t>(k * 37 % 101), static_cast<char>('a' + k % 26));
        std::string q = "x" + std::to_string(k) + "'\r\n'y";
        if (k == 7000) v = std::string(300000, 'V');                  // past the reader's buffer
        // 400001 bytes with a line feed in the middle: the record is long and also spans lines
        // inside its quotes.
        if (k == 15000) q = std::string(200000, 'Q') + "\n" + std::string(200000, 'R');
        f.text += std::to_string(k) + "," + v + ",'";
        // Quotes within q are doubled in the file, while the expected row keeps the single ones.
        for (char ch : q) f.text += ch == '\'' ? std::string("''") : std::string(1, ch);
        // Every third record ends in CR LF and the others in LF, so both line ends meet in one
        // file.
        f.text += k % 3 ? "'\n" : "'\r\n";
        f.rows.push_back({std::to_string(k), v.empty() ? NUL : std::optional<std::string>(v), q});
    }
    return f;
}

TEST(CsvReader, RecordsAcrossReadsAndLongerThanOneRead) {
    TempDir dir;
    const BigFile f = bigFile();
    const std::string path = writeFile(dir, f.text);
    // As values, in segments of at most 16383 records.
    auto imp = open(path);
    std::vector<TextRow> values;
    for (;;) {
        BatchSegment seg = imp->getBatchSegment(0, false);
        ASSERT_FALSE(seg.err) << seg.err->text();
        if (seg.rows.empty()) break;
        const auto rows = texts(seg.rows);
        values.insert(values.end(), rows.begin(), rows.end());
        // Holds because no record of this file fails: the last record number, counted from the
        // start of the file, equals the rows gathered so far.
        EXPECT_EQ(seg.lastRecordNumber, static_cast<int64_t>(values.size()));
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of rows.
    EXPECT_TRUE(values == f.rows);
    // Packed, in segments of at most 16383 records and of the measure's room.
    const TestMeasure measure(1000000, 10);
    std::vector<TextRow> packed;
    for (const SegmentSeen& s : packedSegments(path, measure)) {
        EXPECT_TRUE(s.err.empty()) << s.err;
        EXPECT_LE(s.rows.size(), 16383u);
        packed.insert(packed.end(), s.rows.begin(), s.rows.end());
    }
    EXPECT_TRUE(packed == f.rows);
}

// Reads each file twice with the same measure, as values and packed, and asks for the same rows,
// segment ends, record numbers and errors. With 4 bytes per record, the "held back records" file
// costs 405, 6, 604 and 6: the first two make 411, the third would pass 700, so it opens the
// second segment.
TEST(CsvReader, PackedSegmentsAreTheSegmentsOfValues) {
    struct Case {
        const char* name;
        std::string file;
        uint64_t room;
    } cases[] = {
        {"quoting and line ends", "a,b,c\n1,,''\n'x''y','a\r\nb',\r\n\n 3 ,4,5", 1000},
        {"held back records", "a,b\n" + std::string(400, '1') + ",2\n3,4\n" + std::string(600, '5') + ",\n7,8\n", 700},
        {"a record larger than the room", "a\n" + std::string(50, 'x') + "\ny\n", 20},
        {"parse errors chained", "a,b\n1,2\n3,4,5\n'6'x,7\n8,'9\n", 1000},
        {"parse error in a held back record", "a,b\n" + std::string(600, '1') + ",2\n3\n4,5\n", 700},
        {"unclosed quote at the end", "a,b\n1,2\n3,'4\n5\n", 1000},
        {"one field", "x\n1\n\n\r\n'2'\n", 1000},
        {"no records", "a,b\n\n", 1000},
        {"empty file", "", 1000},
        {"big file", bigFile().text, 1000000},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = writeFile(dir, c.file);
        const TestMeasure measure(c.room, 4);
        const auto values = valueSegments(path, measure);
        const auto packed = packedSegments(path, measure);
        EXPECT_EQ(packed.size(), values.size());
        EXPECT_TRUE(packed == values);
        // Adds to the check above which segment differs. The smaller count keeps the index within
        // both lists when one way of reading gave more segments.
        for (size_t k = 0; k < std::min(packed.size(), values.size()); ++k) EXPECT_EQ(packed[k], values[k]) << "segment " << k;
    }
}

TEST(CsvReader, OpenFailure) {
    // A file that cannot be opened is reported on creating the importer, with the path and the
    // system's error text, and not by the first segment.
    auto imp = newFileImporter("/nonexistent/dir/in.csv", kFileTypeCSV, ",", "\"");
    ASSERT_FALSE(imp);
    EXPECT_EQ(imp.error().text(), "open /nonexistent/dir/in.csv: No such file or directory");
}

}  // namespace
}  // namespace vellamar::driver
