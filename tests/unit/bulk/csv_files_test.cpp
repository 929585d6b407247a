// The CSV reader and writer: records, quoting, line ends, segments, parse errors and round trips.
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

namespace vellamar::driver {
namespace {

namespace fs = std::filesystem;
using sqlaccess::Value;

// A row as texts, with nullopt for NULL.
using TextRow = std::vector<std::optional<std::string>>;

// A folder of its own for one test, removed with its contents at the end of the scope. Pass it by
// reference, as the helpers do: a copy would delete the folder when it went away, while the
// original still needed it.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "vmcsvXXXXXX").string();
        // mkdtemp replaces the six X's in place, so it needs the string's writable buffer. It
        // creates the folder as well as choosing a free name.
        m_path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    std::string file(const std::string& name) const { return (fs::path(m_path) / name).string(); }

private:
    std::string m_path;
};

// Binary mode keeps CR and LF as given. The default name is shared, so a second call in the same
// folder replaces the earlier input.
std::string writeFile(const TempDir& dir, const std::string& content, const std::string& name = "in.csv") {
    std::string p = dir.file(name);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps NULL and empty text apart: a value that is not present becomes nullopt, a present one of
// length zero becomes "". The type code is checked for both, so a NULL field must carry it too.
TextRow texts(const ImportedRow& row) {
    TextRow out;
    for (const VellamarValue& v : row) {
        EXPECT_EQ(v.CookedDataType(), 448);
        if (v.m_bPresent) out.emplace_back(std::string(v.m_abyValue.text()));
        else out.emplace_back(std::nullopt);
    }
    return out;
}

std::vector<TextRow> texts(const std::vector<ImportedRow>& rows) {
    std::vector<TextRow> out;
    for (const auto& r : rows) out.push_back(texts(r));
    return out;
}

// The default dialect is comma and apostrophe, so a doubled quote in the cases below reads ''. A
// failed open is reported here and gives a null pointer, which callers dereference without a
// further test.
std::shared_ptr<fileImporter> open(const std::string& path, std::string_view sep = ",", std::string_view quote = "'") {
    auto imp = newFileImporter(path, kFileTypeCSV, sep, quote);
    EXPECT_TRUE(imp.has_value()) << (imp ? "" : imp.error().text());
    return imp ? *imp : nullptr;
}

// Reads the whole file with one unlimited segment and checks that the next comes back empty.
BatchSegment readAll(const std::string& path, std::string_view sep = ",", std::string_view quote = "'") {
    auto imp = open(path, sep, quote);
    BatchSegment seg = imp->getBatchSegment(0, false);
    // Reading may go on after success and after parse errors, because the failed records have been
    // passed over. Any other error, such as a file without records, ends it, and no second segment
    // is asked for.
    if (!seg.err || seg.parseError) {
        BatchSegment next = imp->getBatchSegment(0, false);
        EXPECT_TRUE(next.rows.empty());
        // gtest evaluates the streamed part when the assertion fails, so err is known to be set
        // where it is dereferenced. The same pattern is used throughout these tests.
        EXPECT_FALSE(next.err) << next.err->text();
    }
    return seg;
}

// NULL in an expected row, as against "" for an empty text.
const std::optional<std::string> NUL = std::nullopt;

// The first record of a file is its header: it fixes the number of fields and does not appear in
// the rows. lastRecord counts data records from 1, so "a,b\n1,2\n3,4\n" gives two rows and 2.
TEST(CsvReader, RecordsQuotingAndLineEnds) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<TextRow> rows;
        int64_t lastRecord;
    };
    // Some cases traced: in "1,2\r\r\n" both CRs belong to the line end, so the field is "2",
    // while the CR in "1\r2,3" is data. '''' is an opening quote, a doubled quote and a closing
    // quote, giving a single apostrophe. In a file of two fields a blank line is no record, but
    // with one field it is a NULL row and takes a record number.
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
        ASSERT_FALSE(seg.err) << seg.err->text();
        EXPECT_FALSE(seg.parseError);
        EXPECT_EQ(texts(seg.rows), c.rows);
        EXPECT_EQ(seg.lastRecordNumber, c.lastRecord);
    }
}

// In UTF-8 both characters take two bytes and share the first one, so a reader that compared a
// single byte would confuse separator and quote. «x§y« holds a quoted separator, «« is an empty
// text, and «a««b« gives a«b.
TEST(CsvReader, MultibyteSeparatorAndQuote) {
    TempDir dir;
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
        // The flag marks an error of the text itself, as against one of the file. A segment with
        // no good record still comes back with no rows and the error.
        EXPECT_TRUE(seg.parseError);
        ASSERT_TRUE(seg.err);
        EXPECT_EQ(seg.err->text(), c.message);
    }
}

TEST(CsvReader, ParseErrorsChainOrStopForLoads) {
    TempDir dir;
    // Records 2 (one field) and 4 (text behind the closing quote) are bad; 1, 3 and 5 are good.
    const std::string path = writeFile(dir, "a,b\n1,2\n3\n5,6\n7,'x'y\n9,10\n");

    // Without the load flag reading goes past bad records: the good rows are kept, the errors are
    // joined in file order, and failed records keep their numbers, so the last record is 5
    // although three rows came back.
    auto imp = open(path);
    BatchSegment seg = imp->getBatchSegment(0, false);
    EXPECT_EQ(texts(seg.rows), (std::vector<TextRow>{{"1", "2"}, {"5", "6"}, {"9", "10"}}));
    EXPECT_TRUE(seg.parseError);
    ASSERT_TRUE(seg.err);
    EXPECT_EQ(seg.err->text(),
              "parse error in record 2; line 3: wrong number of fields in record, expected value is 2 actual value is 1\n"
              "Followed by parse error in record 4; line 5: extraneous quote (') in field");
    EXPECT_EQ(seg.lastRecordNumber, 5);
    BatchSegment next = imp->getBatchSegment(0, false);
    EXPECT_TRUE(next.rows.empty());
    EXPECT_FALSE(next.err);  // collected errors are handed out once

    // With the flag set the first bad record matters, so just the start of the message is
    // compared: its 30 characters reach up to the line number.
    auto load = open(path);
    seg = load->getBatchSegment(0, true);
    EXPECT_TRUE(seg.parseError);
    ASSERT_TRUE(seg.err);
    EXPECT_EQ(seg.err->text().substr(0, 30), "parse error in record 2; line ");
}

// These files open without trouble, and the complaint comes with the first segment. parseError
// stays false, because the text is well formed and merely holds no data. A header without a line
// end and a file of blank lines count as empty in the same way.
TEST(CsvReader, FilesWithoutRecords) {
    TempDir dir;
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
    // A record that fails still counts as found, so the caller sees why it was refused instead of
    // being told that the file is empty.
    BatchSegment seg = imp->getBatchSegment(0, false);
    EXPECT_TRUE(seg.parseError);
    ASSERT_TRUE(seg.err);
    EXPECT_NE(seg.err->text().find("wrong number of fields"), std::string::npos);
}

// With no size limit the count of records alone ends a segment. The values run from 1 to 40000 and
// `expected` carries on across segments, so a record lost or repeated at a boundary fails the
// comparison.
TEST(CsvReader, SegmentsOfAtMost16383Records) {
    TempDir dir;
    std::string content = "x\n";
    for (int i = 1; i <= 40000; ++i) content += std::to_string(i) + "\n";
    auto imp = open(writeFile(dir, content));
    std::vector<size_t> sizes;
    std::vector<int64_t> last;
    int expected = 1;
    for (;;) {
        BatchSegment seg = imp->getBatchSegment(0, false);
        ASSERT_FALSE(seg.err);
        // An empty segment without an error is the end of the file. The loops over segments in
        // these tests rely on that to stop.
        if (seg.rows.empty()) break;
        for (const auto& row : seg.rows) ASSERT_EQ(texts(row), TextRow{std::to_string(expected++)});
        sizes.push_back(seg.rows.size());
        last.push_back(seg.lastRecordNumber);
    }
    // The first segment ends two records below the limit and the second reaches it: 16381 + 16383
    // = 32764, which leaves 7236 of the 40000. The record numbers are running totals for the file
    // and do not restart with a segment.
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
    // Two records would make 12 bytes, over the limit of 10, so each row stands alone. The 20-byte
    // record exceeds the limit by itself, yet must be handed out, since reading could not get past
    // it otherwise.
    EXPECT_EQ(segments, (std::vector<std::vector<TextRow>>{{{"123", "456"}},
                                                          {{"123", "456"}},
                                                          {{"1234567890", "1234567890"}},
                                                          {{"123", "456"}}}));
    // A field over 32000 bytes costs a segment 4 bytes unless it is read for a load.
    const std::string big(40000, 'z');
    auto deferred = open(writeFile(dir, "x,y\n" + big + ",1\n" + big + ",2\n", "big.csv"));
    // Each record counts 4 bytes for the long field and 1 for the digit, so both take 10 of the 20
    // bytes.
    EXPECT_EQ(deferred->getBatchSegment(20, false).rows.size(), 2u);
    auto load = open(writeFile(dir, "x,y\n" + big + ",1\n" + big + ",2\n", "big.csv"));
    // For a load the long field counts in full: one record is 40001 bytes, and two would be 80002
    // against a limit of 50000.
    EXPECT_EQ(load->getBatchSegment(50000, true).rows.size(), 1u);
    EXPECT_EQ(load->getBatchSegment(50000, true).rows.size(), 1u);
}

// A request's measure: each record costs its texts' bytes and `perRecord` more; the room depends
// on the number of fields, as a request's description of them does.
class TestMeasure final : public RecordMeasure {
public:
    TestMeasure(uint64_t room, uint64_t perRecord) : m_room(room), m_perRecord(perRecord) {}
    // Remembers the number of fields it was asked about, so that a test can check that the reader
    // passed the header's width.
    uint64_t roomForRecords(size_t fields) const override {
        askedFields = fields;
        return m_room;
    }
    // Both overloads must charge the same for the same record, NULL fields at no cost. The
    // comparison of packed and value segments rests on this, as a difference would move the
    // segment boundaries.
    uint64_t recordSize(const ImportedRow& record) const override {
        uint64_t n = m_perRecord;
        for (const auto& v : record) n += v.m_abyValue.size();
        return n;
    }
    uint64_t recordSize(std::span<const PackedValue> record) const override {
        uint64_t n = m_perRecord;
        for (const auto& v : record) n += v.present() ? v.size : 0;
        return n;
    }
    // Mutable because the interface's methods are const.
    mutable size_t askedFields = 0;

private:
    uint64_t m_room, m_perRecord;
};

// A segment takes records while the sum of their sizes stays within the room, the exact room
// included. The record that no longer fits has already been read, so it has to be kept back and
// returned first by the next call.
TEST(CsvReader, MeasuredSegmentsAreAsFullAsTheRoomAllows) {
    struct Case {
        uint64_t room, perRecord;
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
        // The header is far longer than the records, so counting it by mistake would change the
        // first segment.
        std::string content = std::string(40, 'h') + ",h2\n";
        std::vector<std::string> fields;
        for (size_t k = 0; k < c.recordLengths.size(); ++k) {
            // The letter changes with the record, so the fields show the order of records as well
            // as their lengths.
            fields.push_back(std::string(c.recordLengths[k], static_cast<char>('a' + k)));
            content += fields.back() + ",\n";  // the second field NULL
        }
        auto imp = open(writeFile(dir, content));
        const TestMeasure measure(c.room, c.perRecord);
        std::vector<size_t> sizes;
        std::vector<std::string> got;
        for (;;) {
            BatchSegment seg = imp->getBatchSegment(measure);
            ASSERT_FALSE(seg.err);
            if (seg.rows.empty()) break;
            sizes.push_back(seg.rows.size());
            for (const auto& row : seg.rows) got.push_back(*texts(row)[0]);
        }
        // For the room of 30 the records 10 and 40 do not go together, 40 goes alone, three of 10
        // fill the room exactly, and one is left. For 25, 12 + 12 = 24 fits, then 20 + 5 fills the
        // room exactly, then 12 + 1 remain.
        EXPECT_EQ(sizes, c.want);
        EXPECT_EQ(got, fields);
        EXPECT_EQ(measure.askedFields, 2u);
    }
}

// The rows are compared after the whole segment has been read. Values that pointed into a line
// buffer reused for the next record would by then show the wrong bytes. The second field is 18001
// bytes long and crosses a line end inside its quotes.
TEST(CsvReader, LongLinesAndValuesOutliveLaterRecords) {
    TempDir dir;
    const std::string a(10000, 'a'), b(9000, 'b');
    auto imp = open(writeFile(dir, "x,y\n" + a + ",'" + b + "\n" + b + "'\n1,2\n"));
    BatchSegment seg = imp->getBatchSegment(0, false);
    ASSERT_FALSE(seg.err);
    EXPECT_EQ(texts(seg.rows), (std::vector<TextRow>{{a, b + "\n" + b}, {"1", "2"}}));
}

// The packed counterpart of texts(): a PackedValue describes a field and the store holds its
// bytes, so the row has to be copied before the store is filled again.
TextRow texts(const PackedStore& store, size_t r) {
    TextRow out;
    for (const PackedValue& v : store.row(r)) {
        EXPECT_EQ(v.type, 448);
        const auto b = store.bytes(v);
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
    std::string err;
    // Compares all four members, so two segments are equal when their boundaries, record numbers
    // and error texts agree as well as their rows.
    bool operator==(const SegmentSeen&) const = default;
};

// gtest uses this to print a mismatch. It gives the number of rows in place of their contents,
// which for the big file would swamp the output.
std::ostream& operator<<(std::ostream& os, const SegmentSeen& s) {
    return os << s.rows.size() << " rows to record " << s.lastRecord << " parseError " << s.parseError << " " << s.err;
}

// Every segment of the file up to the first without rows or with an error that ends reading.
template <typename Next>
std::vector<SegmentSeen> segments(Next next) {
    std::vector<SegmentSeen> out;
    // The bound ends the loop even if a faulty reader keeps handing out segments.
    for (int k = 0; k < 1000; ++k) {
        SegmentSeen s = next();
        // The last segment is recorded before the test for the end, so the way in which reading
        // ends is compared too.
        out.push_back(s);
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

// Reads the same file through the packed interface. One store serves all segments, and its rows
// are copied out before the next call; they match the value segments only if each call leaves just
// its own rows in the store.
std::vector<SegmentSeen> packedSegments(const std::string& path, const RecordMeasure& measure) {
    auto imp = open(path);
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

BigFile bigFile() {
    BigFile f;
    for (int k = 0; k < 30000; ++k) {
        // Lengths run from 0 to 100. Multiples of 101 give length 0, which stands unquoted in the
        // file and so reads back as NULL.
        std::string v(static_cast<size_t>(k * 37 % 101), static_cast<char>('a' + k % 26));
        // Each of these fields holds two quotes and a CR LF, so the quoting rules are at work
        // wherever a read happens to end.
        std::string q = "x" + std::to_string(k) + "'\r\n'y";
        if (k == 7000) v = std::string(300000, 'V');                  // past the reader's buffer
        // A quoted field of 400001 bytes with a line feed in its middle, so the open quote has to
        // be remembered across reads.
        if (k == 15000) q = std::string(200000, 'Q') + "\n" + std::string(200000, 'R');
        f.text += std::to_string(k) + "," + v + ",'";
        // Quotes are doubled in the file text, while the expected row keeps the plain value.
        for (char ch : q) f.text += ch == '\'' ? std::string("''") : std::string(1, ch);
        // Every third record ends in CR LF and the others in LF, so both kinds of line end fall at
        // varying places in the reader's buffer.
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
        // No record of this file fails, so the last record number equals the number of rows
        // gathered so far.
        EXPECT_EQ(seg.lastRecordNumber, static_cast<int64_t>(values.size()));
    }
    // Compared as a plain truth value, because EXPECT_EQ would try to print the rows on a
    // mismatch.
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

// The value interface serves as the reference for the packed one: the same file and measure must
// give the same segments, errors included. In "held back records" each record costs its bytes plus
// 4, so 405 + 6 = 411 leaves too little of 700 for the third one's 604, which opens the second
// segment and is joined there by the last, for 610.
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
        // The number of segments is checked apart from their contents, and the loop below then
        // names the first segments that differ, which the overall comparison cannot do.
        EXPECT_EQ(packed.size(), values.size());
        EXPECT_TRUE(packed == values);
        for (size_t k = 0; k < std::min(packed.size(), values.size()); ++k) EXPECT_EQ(packed[k], values[k]) << "segment " << k;
    }
}

// A file that cannot be opened is refused when the importer is made, with the system's reason
// behind the path. An empty file, by contrast, opens and complains at its first segment.
TEST(CsvReader, OpenFailure) {
    auto imp = newFileImporter("/nonexistent/dir/in.csv", kFileTypeCSV, ",", "\"");
    ASSERT_FALSE(imp);
    EXPECT_EQ(imp.error().text(), "open /nonexistent/dir/in.csv: No such file or directory");
}

// NULL writes nothing and an empty text writes two quotes, which keeps them apart when read back.
// Doubles are in scientific form with at least two digits of exponent: 100.0 gives 1e+02. A row of
// one NULL is an empty line, the form in which the reader expects it.
TEST(CsvWriter, Renderings) {
    struct Case {
        const char* name;
        std::vector<Value> row;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"quote doubled, separator quoted", {int64_t{7}, std::string("O'Neil, J.")}, "7,'O''Neil, J.'\n"},
        {"null and empty text", {sqlaccess::Null{}, std::string()}, ",''\n"},
        {"line ends quoted", {std::string("a\nb"), std::string("c\rd")}, "'a\nb','c\rd'\n"},
        {"integers", {int8_t{-8}, int16_t{300}, int32_t{-70000}, std::numeric_limits<int64_t>::min()},
         "-8,300,-70000,-9223372036854775808\n"},
        {"integers at each count of digits",
         {int64_t{0}, int64_t{9}, int64_t{10}, int64_t{-99}, int64_t{100}, int64_t{9999}, int64_t{10000}, int64_t{-123456789},
          int32_t{std::numeric_limits<int32_t>::min()}, std::numeric_limits<int64_t>::max(), int8_t{-128}, int16_t{-32768}},
         "0,9,10,-99,100,9999,10000,-123456789,-2147483648,9223372036854775807,-128,-32768\n"},
        {"doubles", {1.5, 100.0, 0.00025, 0.1, 1e300}, "1.5e+00,1e+02,2.5e-04,1e-01,1e+300\n"},
        {"special doubles",
         {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
          std::numeric_limits<double>::quiet_NaN()},
         "+Inf,-Inf,NaN\n"},
        {"one NULL", {sqlaccess::Null{}}, "\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("out.csv");
        auto exp = newFileExporter(path, kFileTypeCSV, ",", "'");
        ASSERT_TRUE(exp);
        EXPECT_TRUE((*exp)->exportRecord(c.row, 1, false));
        EXPECT_TRUE((*exp)->close());
        // The file is read after close(), since small records may stay in the exporter's buffer
        // until then.
        EXPECT_EQ(readFile(path), c.line);
    }
}

// Every double is written as the shortest scientific text that reads back to it, whichever way
// the writer finds that text: the library's general search is the reference.
TEST(CsvWriter, DoubleTextsAreTheShortestThatReadBack) {
    // std::to_chars without a precision gives the fewest digits that read back to the same double,
    // and 64 characters leave ample room for them.
    auto reference = [](double d) {
        char buf[64];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr);
    };
    // Chosen around 15 significant digits, 8 decimals and the limits of the type, with both zeros,
    // the smallest subnormal and the largest finite double among them.
    std::vector<double> values = {0.0,    -0.0,    1.0,     -1.0,   0.1,    0.3,    1e-8,   9.999999e-9, 1e15,    999999999999999.0,
                                  1e15 - 0.5, 123456789012345.0, 12345678901234.5, 0.123456789, 1.0000000000000002, 2.5e-7,
                                  4503599627370496.0, 9007199254740993.0, 5e-324, 1.7976931348623157e308, 1e22, 1e23,
                                  12345.75, -12345.75, 1e-5, 3.0000000000000004, 0.30000000000000004, 100.0, 1200.0};
    // Decimals of 1 to 17 digits with 0 to 10 of them after the point, their neighbours, and
    // doubles of any bits.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    // A xorshift generator with a fixed start, so a failure comes back on the next run. The start
    // must not be zero, from which it would never move.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        const int digits = 1 + static_cast<int>(next() % 17);
        // Below 10 to the power of `digits`, then divided by a power of ten from 0 to 10: the
        // mantissa 1234 over 100 gives 12.34.
        const double mantissa = static_cast<double>(next() % static_cast<uint64_t>(std::pow(10.0, digits)));
        const double d = mantissa / std::pow(10.0, static_cast<double>(next() % 11));
        values.push_back(d);
        values.push_back(-d);
        // The neighbours one step away print with many more digits, which catches a quick path
        // that takes a nearly decimal value for a decimal one.
        values.push_back(std::nextafter(d, 0.0));
        values.push_back(std::nextafter(d, 1e300));
        values.push_back(0.25 * i);
        const uint64_t bits = next();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        // Random bits may form an infinity or a NaN, which are written as words and have no
        // counterpart in the reference.
        if (std::isfinite(any)) values.push_back(any);
    }
    // Doubles that are exactly decimals (odd integers over powers of two), on both sides of 15
    // digits and of 8 after the point.
    for (int z = 0; z <= 10; ++z) {
        // odd / 2^z equals odd * 5^z / 10^z, so its digits are those of odd * 5^z, and `limit` is
        // where these pass 15. For z = 1 the limit is 2e14: 199999999999999 / 2 has the digits
        // 999999999999995, fifteen of them, and odd values past the limit have sixteen.
        const double limit = std::floor(1e15 / std::pow(5.0, z));
        for (double odd : {1.0, 3.0, 5.0, 9.0, 12345.0, 999999.0, limit - 2, limit - 1, limit, limit + 1, limit + 2, 2 * limit + 1})
            for (double sign : {1.0, -1.0}) values.push_back(sign * std::ldexp(odd, -z));
    }
    // The bits identify the double exactly where its printed form might be rounded.
    for (double d : values) ASSERT_EQ(csvDoubleText(d), reference(d)) << "for the double of bits " << std::bit_cast<uint64_t>(d);
}

// Integers on both sides of every power of ten, and the ends of each width: the count of digits
// is worked out before they are written.
TEST(CsvWriter, IntegerTextsAtEveryCountOfDigits) {
    std::vector<Value> row;
    std::string line;
    // Extends the expected line and the row together. The separator depends on the row still being
    // without this value, so the text is added first.
    auto add = [&](Value v, const std::string& text) {
        line += (row.empty() ? "" : ",") + text;
        row.push_back(std::move(v));
    };
    uint64_t ten = 1;
    // Runs from 1 to 10^18, so ten + 1 and its negative fit an int64_t. The last multiplication
    // makes 10^19, which an unsigned 64-bit number still holds.
    for (int k = 0; k < 19; ++k, ten *= 10) {
        for (uint64_t u : {ten - 1, ten, ten + 1}) {
            add(static_cast<int64_t>(u), std::to_string(u));
            add(-static_cast<int64_t>(u), std::to_string(-static_cast<int64_t>(u)));
        }
    }
    add(std::numeric_limits<int64_t>::max(), "9223372036854775807");
    add(std::numeric_limits<int64_t>::min(), "-9223372036854775808");
    add(std::numeric_limits<int32_t>::max(), "2147483647");
    add(std::numeric_limits<int16_t>::min(), "-32768");
    add(std::numeric_limits<int8_t>::max(), "127");
    TempDir dir;
    auto exp = newFileExporter(dir.file("out.csv"), kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(exp);
    // All the values go into one record, so a wrong count of digits would also disturb the values
    // written behind it.
    ASSERT_TRUE((*exp)->exportRecord(row, 1, false));
    ASSERT_TRUE((*exp)->close());
    EXPECT_EQ(readFile(dir.file("out.csv")), line + "\n");
}

TEST(CsvWriter, CreatesWithModeAndRefusesOtherKinds) {
    TempDir dir;
    const std::string path = dir.file("m.csv");
    // The old content is there to show truncation: were the file merely overwritten, its end would
    // remain.
    writeFile(dir, "old content that is longer", "m.csv");
    // The umask belongs to the whole process, so it is put back as soon as the file has been
    // opened.
    const mode_t old = ::umask(022);
    auto exp = newFileExporter(path, kFileTypeCSV, ",", "\"");
    ::umask(old);
    ASSERT_TRUE(exp);
    const Value bytes = Bytes{1, 2};
    // Bytes have no CSV form. The refusal names the type, writes nothing and leaves the exporter
    // able to close normally, so the file ends up empty.
    auto written = (*exp)->exportRecord(std::span(&bytes, 1), 1, false);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find("[]uint8"), std::string::npos);
    EXPECT_TRUE((*exp)->close());
    EXPECT_EQ(readFile(path), "");  // truncated
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    auto denied = newFileExporter(dir.file("no/such/dir.csv"), kFileTypeCSV, ",", "\"");
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().text().find("No such file or directory"), std::string::npos);
}

// Writing to /dev/full fails with "No space left on device", which shows when the exporter really
// passes its data on.
TEST(CsvWriter, FullDiskIsAnError) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // A small record stays in the buffer: the failure shows at close.
    auto exp = newFileExporter("/dev/full", kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(exp);
    const Value v = std::string("x");
    EXPECT_TRUE((*exp)->exportRecord(std::span(&v, 1), 1, false));
    auto closed = (*exp)->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "write /dev/full: No space left on device");

    // Records past the buffer fail the record that fills it, and every later one.
    exp = newFileExporter("/dev/full", kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(exp);
    const Value big = std::string(4000, 'y');
    Status first;
    int i = 0;
    // A default Status counts as success, which lets the loop start, and i is raised once more
    // after the failing call. With 4001 bytes a record, two records (8002 bytes) stay in the
    // buffer and the third fails, so i ends at 3. The bound of 10 stops the loop if no failure
    // comes.
    for (; i < 10 && first; ++i) first = (*exp)->exportRecord(std::span(&big, 1), i + 1, false);
    ASSERT_FALSE(first);
    EXPECT_EQ(i, 3);
    // The failure lasts: a further record and close() both report it, so a caller who overlooks
    // the first error still learns that the file is incomplete.
    EXPECT_FALSE((*exp)->exportRecord(std::span(&big, 1), 11, false));
    EXPECT_FALSE((*exp)->close());
}

// The same value as the cell a block's decoder hands over.
sqlaccess::CellValue cellOf(const Value& v) {
    using K = sqlaccess::CellValue::Kind;
    // NULL matches no branch below, so it is given as a cell in its initial state.
    sqlaccess::CellValue c;
    std::visit(
        [&c](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, int8_t>) c.kind = K::Int8, c.integer = x;
            else if constexpr (std::is_same_v<T, int16_t>) c.kind = K::Int16, c.integer = x;
            else if constexpr (std::is_same_v<T, int32_t>) c.kind = K::Int32, c.integer = x;
            else if constexpr (std::is_same_v<T, int64_t>) c.kind = K::Int64, c.integer = x;
            else if constexpr (std::is_same_v<T, double>) c.kind = K::Double, c.real = x;
            else if constexpr (std::is_same_v<T, std::string>) c.kind = K::Text, c.text = x;
            else if constexpr (std::is_same_v<T, Bytes>) c.kind = K::Bytes, c.bytes = x;
        },
        v);
    return c;
}

// A record as the writing rules state them, value by value and without shortcuts.
std::string referenceRecord(const std::vector<Value>& row, const std::string& sep, const std::string& quote) {
    std::string out;
    for (size_t i = 0; i < row.size(); ++i) {
        // Written before the test for NULL, so a NULL still holds its place: NULL, 1, NULL gives
        // ",1,".
        if (i > 0) out += sep;
        const Value& v = row[i];
        if (std::holds_alternative<sqlaccess::Null>(v)) continue;
        std::string text;
        if (const auto* s = std::get_if<std::string>(&v)) text = *s;
        else if (const auto* d = std::get_if<double>(&v)) text = csvDoubleText(*d);
        else text = std::visit([](const auto& x) -> std::string {
            // The rows handed to this function hold no bytes, so the "?" merely completes the
            // function for that type.
            if constexpr (std::is_integral_v<std::decay_t<decltype(x)>>) return std::to_string(x);
            else return "?";
        }, v);
        // Checked first, because an empty text holds no special character and would otherwise look
        // like NULL.
        if (text.empty()) {
            out += quote + quote;
        } else if (text.find(quote) != std::string::npos) {
            std::string doubled;
            // Moves on by the quote's full length after a match, so a quote of several bytes is
            // doubled as a unit. O'Neil becomes O''Neil and then 'O''Neil'.
            for (size_t at = 0; at < text.size();) {
                if (text.compare(at, quote.size(), quote) == 0) {
                    doubled += quote + quote;
                    at += quote.size();
                } else {
                    doubled += text[at++];
                }
            }
            // The whole field is quoted here, so separators and line ends in the same text need no
            // step of their own. Numbers go through these tests too: with the quote "e", 1e+300 is
            // written e1ee+300e.
            out += quote + doubled + quote;
        } else if (text.find(sep) != std::string::npos || text.find_first_of("\r\n") != std::string::npos) {
            out += quote + text + quote;
        } else {
            out += text;
        }
    }
    return out + "\n";
}

// Two comparisons in each dialect: the exporter against the written rules, then the renderer
// against the exporter. A mismatch in the first points at the rules, one in the second at the
// renderer's own path.
TEST(CsvWriter, RenderedRecordsEqualExportedRecords) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<Value>> awkward = {
        {std::string("plain"), int32_t{-70000}, 1.5, sqlaccess::Null{}},
        {std::string("O'Neil, J."), int64_t{std::numeric_limits<int64_t>::min()}, -0.00025, std::string()},
        {std::string("say \"hi\""), int8_t{-8}, 1e300, std::string("a\nb")},
        {std::string("c\rd"), int16_t{300}, inf, std::string("x;y")},
        {std::string("-12.50"), int32_t{0}, -inf, std::string("1e+02")},
        {std::string("2024-02-29"), int64_t{42}, std::numeric_limits<double>::quiet_NaN(), std::string("tab\there")},
        {std::string("\u00ab\u00a7\u00bb"), int32_t{5}, 100.0, std::string("\u00a7")},
        {sqlaccess::Null{}, sqlaccess::Null{}, sqlaccess::Null{}, sqlaccess::Null{}},
        {std::string(""), int32_t{1}, 0.1, std::string("\"")},
    };
    // Texts longer than a word, and shorter, with one byte that may need quotes in some dialect
    // at each place; each given both as a cell and as a value.
    std::vector<std::vector<Value>> rows = awkward;
    // The length of 14 counts the thirteen bytes written here and the literal's closing zero, so
    // it has to change with the text. \xc2 is the first byte of both § and « in UTF-8; alone it is
    // neither, and must not cause quoting.
    for (char special : std::string_view(",\";'\t.e-NI\r\n\xc2", 14))
        for (size_t length : {1, 7, 8, 9, 15, 16, 19, 33})
            for (size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text[at] = special;
                // Pushed twice because even rows are rendered as cells and odd rows as values: two
                // neighbours have one index of each kind, whatever stands before them.
                rows.push_back({text, int32_t{7}});
                rows.push_back({text, int32_t{7}});
            }
    struct Dialect {
        const char* sep;
        const char* quote;
    };
    // The last ones hold characters of numbers, which then need quotes of their own.
    const std::vector<Dialect> dialects = {{",", "\""}, {";", "'"}, {"\t", "'"}, {"\u00a7", "\u00ab"}, {".", "\""}, {",", "e"},
                                           {"-", "'"},  {"N", "I"}};
    TempDir dir;
    for (const Dialect& d : dialects) {
        SCOPED_TRACE(std::string("separator ") + d.sep + " quote " + d.quote);
        auto expected = newFileExporter(dir.file("records.csv"), kFileTypeCSV, d.sep, d.quote);
        ASSERT_TRUE(expected);
        for (const auto& row : rows) ASSERT_TRUE((*expected)->exportRecord(row, 1, false));
        ASSERT_TRUE((*expected)->close());
        std::string reference;
        for (const auto& row : rows) reference += referenceRecord(row, d.sep, d.quote);
        EXPECT_EQ(readFile(dir.file("records.csv")), reference);

        // Rows given as cells and as values, in blocks that each start a new text.
        auto exp = newFileExporter(dir.file("rendered.csv"), kFileTypeCSV, d.sep, d.quote);
        ASSERT_TRUE(exp);
        auto renderer = (*exp)->newRecordRenderer();
        for (size_t i = 0; i < rows.size(); ++i) {
            // Called for each row because the width changes: the first nine rows have four fields
            // and the rest two.
            renderer->startRows(rows[i].size());
            for (const Value& v : rows[i]) {
                if (i % 2) renderer->value(v);
                else renderer->cell(cellOf(v));
            }
            renderer->endRow();
            ASSERT_FALSE(renderer->failure());
            if (i % 3 == 2) {
                // The old content shows that takeRendered replaces the string it is given and does
                // not append to it.
                std::string block = "stale";
                renderer->takeRendered(block);
                ASSERT_TRUE((*exp)->writeRendered(block));
            }
        }
        // There are 9 + 14 * 108 * 2 = 3033 rows, a multiple of three, so the loop has taken the
        // last block already. This text is empty, and writing it must still succeed.
        std::string rest;
        renderer->takeRendered(rest);
        ASSERT_TRUE((*exp)->writeRendered(rest));
        ASSERT_TRUE((*exp)->close());
        EXPECT_EQ(readFile(dir.file("rendered.csv")), readFile(dir.file("records.csv")));
    }
}

// The decoder marks the texts it writes for numbers and dates; the writer copies those without
// looking through them, which must give the bytes it gives for the same texts unmarked, in every
// dialect, those whose separator or quote a number may hold too.
TEST(CsvWriter, MarkedNumericTextsAreWrittenAsOtherTexts) {
    // Signs, leading and trailing points, dates and long decimals, which between them hold the
    // characters that the later dialects use as separator or quote.
    const std::vector<std::string> texts = {"0", "-1", ".5", "-.05", "7.", "12.50", "-12.50", "1999-06-15", "2024-02-29",
                                            "0001-01-01", "9999-12-31", "-9223372036854775808", "9223372036854775.807",
                                            "-.0000000000000000000000000000000000001", "12345678901234.5678"};
    const std::vector<std::pair<const char*, const char*>> dialects = {
        {",", "\""}, {";", "'"}, {"\u00a7", "\u00ab"}, {".", "\""}, {"-", "'"}, {",", "0"}, {"5", "\""}, {",", "-"}};
    // With the separator "5" the text 12.50 needs quotes, and with the quote "0" the text 0
    // becomes 0000: opening quote, doubled character, closing quote. Copying a marked text unseen
    // would be wrong in both dialects.
    for (const auto& [sep, quote] : dialects) {
        SCOPED_TRACE(std::string("separator ") + sep + " quote " + quote);
        TempDir dir;
        auto exp = newFileExporter(dir.file("marked.csv"), kFileTypeCSV, sep, quote);
        ASSERT_TRUE(exp);
        auto marked = (*exp)->newRecordRenderer();
        auto unmarked = (*exp)->newRecordRenderer();
        std::string reference;
        for (size_t i = 0; i < texts.size(); ++i) {
            // Each text alone, first and last in a record, and between others.
            const std::vector<Value> row = {texts[i], int32_t{3}, texts[(i + 1) % texts.size()], texts[(i + 5) % texts.size()]};
            reference += referenceRecord(row, sep, quote);
            for (auto* r : {marked.get(), unmarked.get()}) {
                r->startRows(row.size());
                for (const Value& v : row) {
                    sqlaccess::CellValue c = cellOf(v);
                    // The mark goes on text cells of one renderer alone. The integer is unmarked
                    // in both, so the two differ in nothing else.
                    c.numericText = r == marked.get() && c.kind == sqlaccess::CellValue::Kind::Text;
                    r->cell(c);
                }
                r->endRow();
                ASSERT_FALSE(r->failure());
            }
        }
        std::string byMarked, byUnmarked;
        marked->takeRendered(byMarked);
        unmarked->takeRendered(byUnmarked);
        // Both are held against the rules and not just against each other, so an error common to
        // the two would show.
        EXPECT_EQ(byMarked, reference);
        EXPECT_EQ(byUnmarked, reference);
        ASSERT_TRUE((*exp)->close());
    }
}

TEST(CsvWriter, RenderingStopsAsExportingDid) {
    TempDir dir;
    const std::string path = dir.file("r.csv");
    auto exp = newFileExporter(path, kFileTypeCSV, ",", "'");
    ASSERT_TRUE(exp);
    auto r = (*exp)->newRecordRenderer();
    const Value blob = Bytes{1, 2};
    // Does not call startRows, so the width set last stays in force for the rows that follow. A
    // row is judged against it at endRow.
    auto row = [&](std::vector<Value> values) {
        for (const Value& v : values) r->cell(cellOf(v));
        r->endRow();
    };
    // Taking the text also empties the renderer and clears its failure, which the steps below rely
    // on.
    auto taken = [&] {
        std::string records;
        r->takeRendered(records);
        return records;
    };
    r->startRows(2);
    row({int32_t{1}, std::string("a")});
    row({int32_t{2}});                                         // too short: left out
    row({int32_t{3}, std::string("b"), std::string("c")});     // too long: left out
    row({blob, int32_t{4}});                                   // a value without a CSV form
    ASSERT_TRUE(r->failure());
    // The direct path must refuse the same row in the same words, so a caller cannot tell from the
    // message which way a row was written.
    const Status direct = (*exp)->exportRecord(std::vector<Value>{blob, int32_t{4}}, 1, false);
    ASSERT_FALSE(direct);
    EXPECT_EQ(r->failure()->text(), direct.error().text());
    EXPECT_EQ(r->failure()->text(), "write " + path + ": a value of type []uint8 cannot be written to a CSV file");
    // This row is well formed and is dropped because a failure is pending. The rows of a wrong
    // width were left out without setting one.
    row({int32_t{5}, std::string("d")});                       // nothing after the failure
    EXPECT_EQ(taken(), "1,a\n");
    EXPECT_FALSE(r->failure());
    // The exporter's refused record does not end its file.
    ASSERT_TRUE((*exp)->exportRecord(std::vector<Value>{int32_t{5}, std::string("d")}, 2, false));

    // A failing value keeps the part of its row before it, as the record written value by value did.
    r->startRows(3);
    row({int32_t{6}, std::string("x,y"), blob});
    // The text ends behind the separator that precedes the refused value and has no line end,
    // because the row was not completed.
    EXPECT_EQ(taken(), "6,'x,y',");
    // A reset forgets the records and the failure. A row cut short by a failed step leaves
    // nothing, and the next row follows the last whole one.
    row({int32_t{6}, std::string("x,y"), blob});
    ASSERT_TRUE(r->failure());
    // Unlike a take, this throws the text away, so the part of the failed row does not turn up in
    // the next one.
    r->reset();
    EXPECT_FALSE(r->failure());
    r->startRows(2);
    row({int32_t{7}, std::string("e")});
    // Leaves a row half built; dropPartialRow() has to remove the 8 but keep the finished row
    // before it.
    r->cell(cellOf(int32_t{8}));
    r->dropPartialRow();
    row({int32_t{9}, sqlaccess::Null{}});
    EXPECT_EQ(taken(), "7,e\n9,\n");
    EXPECT_TRUE((*exp)->close());
    // Just the record given to the exporter is in the file: the texts taken from the renderer were
    // not passed to writeRendered().
    EXPECT_EQ(readFile(path), "5,d\n");
}

// Records and rendered blocks must reach the file in the order of the calls. The header and the
// small block may still be buffered when the block of 50001 bytes arrives, so whatever is waiting
// has to go out before it.
TEST(CsvWriter, RenderedBlocksGoBehindBufferedRecords) {
    TempDir dir;
    const std::string path = dir.file("order.csv");
    auto exp = newFileExporter(path, kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(exp);
    const std::vector<Value> header = {std::string("a")};
    ASSERT_TRUE((*exp)->exportRecord(header, 0, false));
    const std::string big(50000, 'x');
    ASSERT_TRUE((*exp)->writeRendered("small\n"));
    ASSERT_TRUE((*exp)->writeRendered(big + "\n"));
    ASSERT_TRUE((*exp)->writeRendered("tail\n"));
    ASSERT_TRUE((*exp)->close());
    EXPECT_EQ(readFile(path), "a\nsmall\n" + big + "\ntail\n");
    // After close() a block is refused with an error.
    EXPECT_FALSE((*exp)->writeRendered("late\n"));

    // The checks above have run by now, even where the test is reported as skipped.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    auto full = newFileExporter("/dev/full", kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(full);
    // The block is too large to wait in the buffer, so the full device shows at once and not at
    // close(). The failure then holds for records as well, as both ways share one file.
    const Status failed = (*full)->writeRendered(big);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "write /dev/full: No space left on device");
    EXPECT_FALSE((*full)->exportRecord(header, 1, false));
    EXPECT_FALSE((*full)->close());
}

// Writes rows in a dialect and reads them back in the same one. It covers the cases where the two
// sides must agree: NULL beside empty text, line ends and quotes within fields, and a single
// column whose NULL rows are empty lines.
TEST(CsvRoundTrip, WhatIsWrittenReadsBack) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string sep, quote;
        std::vector<std::vector<Value>> rows;
    };
    const std::vector<Case> cases = {
        {"two columns", ",", "\"",
         {{std::string("a"), std::string("b")},
          {std::string(""), sqlaccess::Null{}},
          {sqlaccess::Null{}, sqlaccess::Null{}},
          {std::string("x,\"y\"\r\n"), std::string("\n")},
          {std::string(" "), std::string("\r")},
          {int32_t{-5}, 2.5}}},
        {"one column with NULL rows", ",", "\"",
         {{std::string("h")}, {sqlaccess::Null{}}, {std::string("")}, {sqlaccess::Null{}}, {std::string("\r\n")}}},
        {"multibyte dialect", "§", "«", {{std::string("c")}, {std::string("«§»")}, {sqlaccess::Null{}}}},
        {"tab and apostrophe", "\t", "'", {{std::string("a\tb"), std::string("it's")}, {sqlaccess::Null{}, std::string("")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("round.csv");
        auto exp = newFileExporter(path, kFileTypeCSV, c.sep, c.quote);
        ASSERT_TRUE(exp);
        std::vector<Value> header;
        // The reader takes the first record as the header, so one of the right width is written
        // first; otherwise the first row of data would be lost.
        for (size_t i = 0; i < c.rows[0].size(); ++i) header.push_back(std::string("col") + std::to_string(i));
        ASSERT_TRUE((*exp)->exportRecord(header, 0, false));
        for (size_t i = 0; i < c.rows.size(); ++i) ASSERT_TRUE((*exp)->exportRecord(c.rows[i], int64_t(i) + 1, false));
        ASSERT_TRUE((*exp)->close());

        // A CSV file keeps no types, so numbers are expected back as the texts they were written
        // as: -5 as "-5" and 2.5 as "2.5e+00".
        std::vector<TextRow> expected;
        for (const auto& row : c.rows) {
            TextRow t;
            for (const Value& v : row) {
                if (std::holds_alternative<sqlaccess::Null>(v)) t.emplace_back(std::nullopt);
                else if (const auto* s = std::get_if<std::string>(&v)) t.emplace_back(*s);
                else if (const auto* i = std::get_if<int32_t>(&v)) t.emplace_back(std::to_string(*i));
                else t.emplace_back(csvDoubleText(std::get<double>(v)));
            }
            expected.push_back(t);
        }
        BatchSegment seg = readAll(path, c.sep, c.quote);
        ASSERT_FALSE(seg.err) << seg.err->text();
        EXPECT_EQ(texts(seg.rows), expected);
    }
}

}  // namespace
}  // namespace vellamar::driver
