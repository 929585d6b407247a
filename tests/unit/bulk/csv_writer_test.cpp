// The CSV writer: renderings, number texts, files and their failures, and what it writes read back.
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

// Each case writes its row as the only record of a file and compares the bytes exactly. The cases
// share one path, so a match also needs each new exporter to start with an empty file.
TEST(CsvWriter, Renderings) {
    struct Case {
        const char* name;
        std::vector<Value> row;
        std::string line;
    };
    // NULL and the empty text must stay distinguishable: NULL leaves nothing between the
    // separators, while an empty text becomes a pair of quotes. A row of one NULL is therefore a
    // bare line end.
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
        // Records may still sit in the exporter's buffer, so the file can be read back only after
        // close.
        EXPECT_TRUE((*exp)->close());
        EXPECT_EQ(readFile(path), c.line);
    }
}

// Every double is written as the shortest scientific text that reads back to it, whichever way
// the writer finds that text: the library's general search is the reference.
TEST(CsvWriter, DoubleTextsAreTheShortestThatReadBack) {
    // std::to_chars without a precision gives the shortest text that reads back to the same
    // double. It writes no terminator, so the string is built from the range up to ptr. 64 bytes
    // are ample: a text such as -1.7976931348623157e+308 takes 24.
    auto reference = [](double d) {
        char buf[64];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr);
    };
    // Picked by hand: both zeros, the smallest subnormal and the largest finite double, neighbours
    // of 1 and 0.3 that need 17 digits, and values around 1e-8, 1e15 and the powers of two where
    // doubles stop holding fractions or odd integers.
    std::vector<double> values = {0.0,    -0.0,    1.0,     -1.0,   0.1,    0.3,    1e-8,   9.999999e-9, 1e15,    999999999999999.0,
                                  1e15 - 0.5, 123456789012345.0, 12345678901234.5, 0.123456789, 1.0000000000000002, 2.5e-7,
                                  4503599627370496.0, 9007199254740993.0, 5e-324, 1.7976931348623157e308, 1e22, 1e23,
                                  12345.75, -12345.75, 1e-5, 3.0000000000000004, 0.30000000000000004, 100.0, 1200.0};
    // Decimals of 1 to 17 digits with 0 to 10 of them after the point, their neighbours, and
    // doubles of any bits.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    // An xorshift generator with a fixed seed, so a failure comes back on the next run. The state
    // must not be zero, since shifts and xors would keep it there.
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int i = 0; i < 20000; ++i) {
        // The mantissa lies below 10^digits and is then divided by a power from 10^0 to 10^10: 3
        // digits, mantissa 125 and power 2 give 1.25. The largest bound, 10^17, still fits in
        // uint64_t.
        const int digits = 1 + static_cast<int>(next() % 17);
        const double mantissa = static_cast<double>(next() % static_cast<uint64_t>(std::pow(10.0, digits)));
        const double d = mantissa / std::pow(10.0, static_cast<double>(next() % 11));
        values.push_back(d);
        values.push_back(-d);
        // d is never negative here, so these two step to the doubles just below and just above it.
        // They differ from d in the last bit and usually need far more digits. For d = 0 the first
        // stays 0 and the second is the smallest subnormal.
        values.push_back(std::nextafter(d, 0.0));
        values.push_back(std::nextafter(d, 1e300));
        values.push_back(0.25 * i);
        const uint64_t bits = next();
        // The bits are copied with memcpy because reading them through a cast pointer would break
        // the aliasing rules. Infinities and NaN are dropped: the writer spells them +Inf, -Inf
        // and NaN, which is not how to_chars does.
        double any;
        std::memcpy(&any, &bits, sizeof any);
        if (std::isfinite(any)) values.push_back(any);
    }
    // Doubles that are exactly decimals (odd integers over powers of two), on both sides of 15
    // digits and of 8 after the point.
    for (int z = 0; z <= 10; ++z) {
        // odd / 2^z equals odd * 5^z / 10^z, so its digits are those of odd * 5^z, and limit is
        // where that product reaches 1e15. For z = 3 the limit is 8e12: 7999999999999 / 8 =
        // 999999999999.875 has 15 digits, 8000000000001 / 8 = 1000000000000.125 has 16.
        const double limit = std::floor(1e15 / std::pow(5.0, z));
        // limit itself may be even; the quotient then merely has fewer places. The integers stay
        // below 2^53 and ldexp only changes the exponent, so each value is exact.
        for (double odd : {1.0, 3.0, 5.0, 9.0, 12345.0, 999999.0, limit - 2, limit - 1, limit, limit + 1, limit + 2, 2 * limit + 1})
            for (double sign : {1.0, -1.0}) values.push_back(sign * std::ldexp(odd, -z));
    }
    // The bits identify the failing double exactly, which a stream's default six digits would not.
    for (double d : values) ASSERT_EQ(csvDoubleText(d), reference(d)) << "for the double of bits " << std::bit_cast<uint64_t>(d);
}

// Integers on both sides of every power of ten, and the ends of each width: the count of digits
// is worked out before they are written.
TEST(CsvWriter, IntegerTextsAtEveryCountOfDigits) {
    // The row and its expected line grow side by side and are written as one single record.
    std::vector<Value> row;
    std::string line;
    // The separator depends on whether row is still empty, so the text has to be appended before
    // the value is pushed.
    auto add = [&](Value v, const std::string& text) {
        line += (row.empty() ? "" : ",") + text;
        row.push_back(std::move(v));
    };
    uint64_t ten = 1;
    // k = 0 gives 0, 1 and 2, k = 1 gives 9, 10 and 11, and so on up to 10^18 + 1, which int64_t
    // still holds. The last multiplication leaves ten at 10^19, which fits only because it is
    // unsigned.
    for (int k = 0; k < 19; ++k, ten *= 10) {
        for (uint64_t u : {ten - 1, ten, ten + 1}) {
            add(static_cast<int64_t>(u), std::to_string(u));
            add(-static_cast<int64_t>(u), std::to_string(-static_cast<int64_t>(u)));
        }
    }
    add(std::numeric_limits<int64_t>::max(), "9223372036854775807");
    // Given as a literal, since this value has no positive counterpart in int64_t and could not
    // come from the negation in the loop.
    add(std::numeric_limits<int64_t>::min(), "-9223372036854775808");
    add(std::numeric_limits<int32_t>::max(), "2147483647");
    add(std::numeric_limits<int16_t>::min(), "-32768");
    add(std::numeric_limits<int8_t>::max(), "127");
    TempDir dir;
    auto exp = newFileExporter(dir.file("out.csv"), kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(exp);
    ASSERT_TRUE((*exp)->exportRecord(row, 1, false));
    ASSERT_TRUE((*exp)->close());
    EXPECT_EQ(readFile(dir.file("out.csv")), line + "\n");
}

TEST(CsvWriter, CreatesWithModeAndRefusesOtherKinds) {
    TempDir dir;
    const std::string path = dir.file("m.csv");
    // Gives the exporter something to truncate. The only record below is refused, so any byte
    // found at the end would be left over from this content.
    writeFile(dir, "old content that is longer", "m.csv");
    // The mask belongs to the whole process, so it is put back as soon as the exporter has been
    // made, before any assertion can leave the test.
    const mode_t old = ::umask(022);
    auto exp = newFileExporter(path, kFileTypeCSV, ",", "\"");
    ::umask(old);
    ASSERT_TRUE(exp);
    const Value bytes = Bytes{1, 2};
    // The span presents the single value as a row of one. Bytes have no CSV form, so the record is
    // refused with the type named in the error, yet the exporter stays usable and its close
    // succeeds.
    auto written = (*exp)->exportRecord(std::span(&bytes, 1), 1, false);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().text().find("[]uint8"), std::string::npos);
    EXPECT_TRUE((*exp)->close());
    EXPECT_EQ(readFile(path), "");  // truncated
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The parent folder does not exist, so the failure has to come from newFileExporter itself,
    // with the system's own message, and not from a later write.
    auto denied = newFileExporter(dir.file("no/such/dir.csv"), kFileTypeCSV, ",", "\"");
    ASSERT_FALSE(denied);
    EXPECT_NE(denied.error().text().find("No such file or directory"), std::string::npos);
}

// /dev/full opens normally but fails each write with "No space left on device", which shows at
// which call the exporter really writes and how it reports the error.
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
    // A default Status counts as success, which lets the loop start. The bound of 10 ends it even
    // if no record ever fails.
    Status first;
    int i = 0;
    for (; i < 10 && first; ++i) first = (*exp)->exportRecord(std::span(&big, 1), i + 1, false);
    ASSERT_FALSE(first);
    // i is also raised after the failing record, so 3 means that two records of 4001 bytes, 8002
    // in all, were accepted and the third failed.
    EXPECT_EQ(i, 3);
    // The error sticks: once a write has failed, later records and the close fail too, so a file
    // with a gap is never reported as complete.
    EXPECT_FALSE((*exp)->exportRecord(std::span(&big, 1), 11, false));
    EXPECT_FALSE((*exp)->close());
}

// The same value as the cell a block's decoder hands over.
sqlaccess::CellValue cellOf(const Value& v) {
    using K = sqlaccess::CellValue::Kind;
    // A NULL matches none of the branches below and leaves the cell as it was default-built, so
    // the tests rely on a default cell being rendered as NULL.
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
        // The separator comes before the NULL check, so a NULL still takes up its place as an
        // empty field.
        if (i > 0) out += sep;
        const Value& v = row[i];
        if (std::holds_alternative<sqlaccess::Null>(v)) continue;
        std::string text;
        if (const auto* s = std::get_if<std::string>(&v)) text = *s;
        else if (const auto* d = std::get_if<double>(&v)) text = csvDoubleText(*d);
        else text = std::visit([](const auto& x) -> std::string {
            // std::to_string promotes int8_t to int and so prints a number, not a character. The
            // other branch exists because the visitor must compile for each alternative; NULL,
            // texts and doubles are dealt with before this point.
            if constexpr (std::is_integral_v<std::decay_t<decltype(x)>>) return std::to_string(x);
            else return "?";
        }, v);
        // This must come first: an empty text would otherwise fall through to the plain branch and
        // look like a NULL.
        if (text.empty()) {
            out += quote + quote;
        } else if (text.find(quote) != std::string::npos) {
            std::string doubled;
            // Scans from left to right and compares the whole quote, which may be several bytes
            // long, as « is in UTF-8. With an apostrophe as the quote, O'Neil, J. becomes
            // 'O''Neil, J.'.
            for (size_t at = 0; at < text.size();) {
                if (text.compare(at, quote.size(), quote) == 0) {
                    doubled += quote + quote;
                    at += quote.size();
                } else {
                    doubled += text[at++];
                }
            }
            out += quote + doubled + quote;
        } else if (text.find(sep) != std::string::npos || text.find_first_of("\r\n") != std::string::npos) {
            // No doubling is needed, as the branch above has taken the texts that hold the quote.
            // Numbers pass through here as well: with "." as separator, 1.5 is written as
            // "1.5e+00", quotes included.
            out += quote + text + quote;
        } else {
            out += text;
        }
    }
    return out + "\n";
}

// Compares three ways of writing the same rows: exportRecord against referenceRecord, then the
// renderer's blocks against the file that exportRecord wrote.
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
    // The length of 14 takes in the literal's closing zero byte, so that byte is tried too. \xc2
    // is the first byte of both § and « in UTF-8: alone, it must not be taken for a separator or
    // quote made of them.
    for (char special : std::string_view(",\";'\t.e-NI\r\n\xc2", 14))
        for (size_t length : {1, 7, 8, 9, 15, 16, 19, 33})
            for (size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                text[at] = special;
                // The row is pushed twice because the parity of its index decides below whether it
                // is rendered as cells or as values. Two neighbours cover both.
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
            // The width has to be announced before the cells, since rows of another width are left
            // out, and here it changes between four and two.
            renderer->startRows(rows[i].size());
            for (const Value& v : rows[i]) {
                if (i % 2) renderer->value(v);
                else renderer->cell(cellOf(v));
            }
            renderer->endRow();
            ASSERT_FALSE(renderer->failure());
            // A block of three rows against an alternation of two makes the blocks begin with a
            // row of cells and a row of values in turn.
            if (i % 3 == 2) {
                // takeRendered must replace what the string holds. If it appended, this word would
                // turn up in the file.
                std::string block = "stale";
                renderer->takeRendered(block);
                ASSERT_TRUE((*exp)->writeRendered(block));
            }
        }
        std::string rest;
        // Collects what the last block left over. There are 9 + 14 * 108 * 2 = 3033 rows, a
        // multiple of three, so nothing is left and this also checks that an empty block can be
        // taken and written.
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
    // Includes forms that a plain number formatter would not give, such as a missing leading zero
    // or a trailing point. The name hides the texts function inside this test.
    const std::vector<std::string> texts = {"0", "-1", ".5", "-.05", "7.", "12.50", "-12.50", "1999-06-15", "2024-02-29",
                                            "0001-01-01", "9999-12-31", "-9223372036854775808", "9223372036854775.807",
                                            "-.0000000000000000000000000000000000001", "12345678901234.5678"};
    // Several separators and quotes occur in the texts themselves. With 0 as the quote, the text 0
    // is doubled and enclosed and so becomes 0000; with - as the separator, -1 needs quotes.
    const std::vector<std::pair<const char*, const char*>> dialects = {
        {",", "\""}, {";", "'"}, {"\u00a7", "\u00ab"}, {".", "\""}, {"-", "'"}, {",", "0"}, {"5", "\""}, {",", "-"}};
    for (const auto& [sep, quote] : dialects) {
        SCOPED_TRACE(std::string("separator ") + sep + " quote " + quote);
        TempDir dir;
        auto exp = newFileExporter(dir.file("marked.csv"), kFileTypeCSV, sep, quote);
        ASSERT_TRUE(exp);
        auto marked = (*exp)->newRecordRenderer();
        // Both renderers come from one exporter but must keep their records apart. Nothing is
        // handed to writeRendered, as the rendered strings are compared directly.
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
                    // The pointer tells which renderer is being fed. Only text cells are marked,
                    // so the integer in the second column stays unmarked in both.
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
    // Does not call startRows, so the width from the last call still applies. That is how the rows
    // that are too short or too long come about.
    auto row = [&](std::vector<Value> values) {
        for (const Value& v : values) r->cell(cellOf(v));
        r->endRow();
    };
    // Taking hands over the finished records and also clears a failure, as the checks below show,
    // but the width set by startRows stays in force.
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
    // The same refused row goes straight to the exporter, because both ways must report the same
    // error text, path included.
    const Status direct = (*exp)->exportRecord(std::vector<Value>{blob, int32_t{4}}, 1, false);
    ASSERT_FALSE(direct);
    EXPECT_EQ(r->failure()->text(), direct.error().text());
    EXPECT_EQ(r->failure()->text(), "write " + path + ": a value of type []uint8 cannot be written to a CSV file");
    row({int32_t{5}, std::string("d")});                       // nothing after the failure
    // The refused value stood first in its row, so no part of that row precedes it and only the
    // first record remains.
    EXPECT_EQ(taken(), "1,a\n");
    EXPECT_FALSE(r->failure());
    // The exporter's refused record does not end its file.
    ASSERT_TRUE((*exp)->exportRecord(std::vector<Value>{int32_t{5}, std::string("d")}, 2, false));

    // A failing value keeps the part of its row before it, as the record written value by value did.
    r->startRows(3);
    row({int32_t{6}, std::string("x,y"), blob});
    // The separator before the refused value has already been written, which is why the text ends
    // in a comma and has no line end.
    EXPECT_EQ(taken(), "6,'x,y',");
    // A reset forgets the records and the failure. A row cut short by a failed step leaves
    // nothing, and the next row follows the last whole one.
    row({int32_t{6}, std::string("x,y"), blob});
    ASSERT_TRUE(r->failure());
    r->reset();
    EXPECT_FALSE(r->failure());
    r->startRows(2);
    row({int32_t{7}, std::string("e")});
    // One cell of a row of two, with no endRow. Dropping it must cut back to the end of 7,e and
    // not touch that record.
    r->cell(cellOf(int32_t{8}));
    r->dropPartialRow();
    row({int32_t{9}, sqlaccess::Null{}});
    EXPECT_EQ(taken(), "7,e\n9,\n");
    EXPECT_TRUE((*exp)->close());
    // Only the record given to exportRecord is in the file: the rendered texts were taken but
    // never passed to writeRendered.
    EXPECT_EQ(readFile(path), "5,d\n");
}

// Records and rendered blocks may be mixed on one exporter, and the file must keep the order of
// the calls whatever the size of a block.
TEST(CsvWriter, RenderedBlocksGoBehindBufferedRecords) {
    TempDir dir;
    const std::string path = dir.file("order.csv");
    auto exp = newFileExporter(path, kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(exp);
    const std::vector<Value> header = {std::string("a")};
    ASSERT_TRUE((*exp)->exportRecord(header, 0, false));
    // Far larger than the small blocks around it. Should such a block bypass the buffer, the
    // header and the small block have to be flushed first, or they would land behind it.
    const std::string big(50000, 'x');
    ASSERT_TRUE((*exp)->writeRendered("small\n"));
    ASSERT_TRUE((*exp)->writeRendered(big + "\n"));
    ASSERT_TRUE((*exp)->writeRendered("tail\n"));
    ASSERT_TRUE((*exp)->close());
    EXPECT_EQ(readFile(path), "a\nsmall\n" + big + "\ntail\n");
    // After close a block is refused, not silently dropped.
    EXPECT_FALSE((*exp)->writeRendered("late\n"));

    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    auto full = newFileExporter("/dev/full", kFileTypeCSV, ",", "\"");
    ASSERT_TRUE(full);
    // A block this large reports the full disk at once, whereas the single small record in
    // FullDiskIsAnError does so only at close. The error then sticks for the calls that follow.
    const Status failed = (*full)->writeRendered(big);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "write /dev/full: No space left on device");
    EXPECT_FALSE((*full)->exportRecord(header, 1, false));
    EXPECT_FALSE((*full)->close());
}

// Writes rows under a header, reads the file with the same separator and quote, and expects the
// same rows back, with NULL and the empty text still distinct.
TEST(CsvRoundTrip, WhatIsWrittenReadsBack) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string sep, quote;
        std::vector<std::vector<Value>> rows;
    };
    // In a file of one column a NULL row is an empty line, which the reader must return as a row
    // and not skip. Line ends inside quotes must come back unchanged, \r\n included.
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
        // The header is as wide as the first row, so the rows of a case need equal widths. It is
        // missing from the expected rows because the reader does not return it as data.
        std::vector<Value> header;
        for (size_t i = 0; i < c.rows[0].size(); ++i) header.push_back(std::string("col") + std::to_string(i));
        ASSERT_TRUE((*exp)->exportRecord(header, 0, false));
        for (size_t i = 0; i < c.rows.size(); ++i) ASSERT_TRUE((*exp)->exportRecord(c.rows[i], int64_t(i) + 1, false));
        ASSERT_TRUE((*exp)->close());

        std::vector<TextRow> expected;
        for (const auto& row : c.rows) {
            TextRow t;
            for (const Value& v : row) {
                // The reader yields texts only, so numbers are expected in their written form: -5
                // as "-5" and 2.5 as "2.5e+00". Any other type ends in std::get<double>, which
                // throws, so a case with a new type needs its own branch here.
                if (std::holds_alternative<sqlaccess::Null>(v)) t.emplace_back(std::nullopt);
                else if (const auto* s = std::get_if<std::string>(&v)) t.emplace_back(*s);
                else if (const auto* i = std::get_if<int32_t>(&v)) t.emplace_back(std::to_string(*i));
                else t.emplace_back(csvDoubleText(std::get<double>(v)));
            }
            expected.push_back(t);
        }
        BatchSegment seg = readAll(path, c.sep, c.quote);
        // The message after << is evaluated only when the assertion fails, so err is dereferenced
        // only when it is set.
        ASSERT_FALSE(seg.err) << seg.err->text();
        EXPECT_EQ(texts(seg.rows), expected);
    }
}
}  // namespace
}  // namespace vellamar::driver
