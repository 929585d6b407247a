// Stored-procedure text in pieces, and result sets written to CSV files, over a scripted exchange.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "driver/requests/procedure_chunks.hpp"
#include "driver/requests/result_export.hpp"
#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver {
namespace {

namespace fs = std::filesystem;
using testing::endRequest;
using testing::endStatement;
using testing::intColumns;
using testing::intRecord;
using testing::RequestRig;
using testing::response;
using testing::success;

// The parcels of a sent message as (flavor, long header, body).
struct SentParcel {
    uint16_t flavor;
    bool longHeader;
    Bytes body;
};
std::vector<SentParcel> sentParcels(const Bytes& message) {
    std::vector<SentParcel> out;
    auto parcels = getMessageParcels(message);
    // EXPECT and not ASSERT, because the fatal form can be used only in functions returning void.
    // A message that cannot be split yields an empty list.
    EXPECT_TRUE(parcels.has_value());
    if (!parcels) return out;
    for (auto p : *parcels) {
        auto h = readParcelHeader(p);
        auto body = parcelBody(p);
        // The top bit of the first byte marks the long header form. The body is copied, so the
        // result does not depend on the message staying alive.
        out.push_back({h->cookedFlavor, (p[0] & 0x80) != 0, Bytes(body->begin(), body->end())});
    }
    return out;
}

std::vector<uint16_t> flavors(const std::vector<SentParcel>& ps) {
    std::vector<uint16_t> out;
    for (const auto& p : ps) out.push_back(p.flavor);
    return out;
}

// Each piece is answered like a complete request: a success of activity 104 with no rows, then the
// end of the statement and of the request.
Bytes pieceAnswer(uint32_t req) { return response(req, {success(1, 0, 104), endStatement(), endRequest()}); }

TEST(ProcedurePieces, RecognisedTexts) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The text acts as if split at runs of white space into at most three parts. The first must be
    // CREATE or REPLACE and the second PROCEDURE, in either letter case, and a third must exist
    // even if empty. A leading blank makes the first part empty, so such a text is not recognised.
    const std::vector<Case> cases = {
        {"create  procedure p (x int) begin end", true},
        {"REPLACE\nPROCEDURE p", true},
        {"CREATE PROCEDURE ", true},  // a trailing blank still leaves a third, empty part
        {"CREATE PROCEDURE", false},
        {"/* c */ CREATE PROCEDURE p", false},
        {" CREATE PROCEDURE p", false},
        {"CREATE TABLE p (x int)", false},
        {"CREATEPROCEDURE p q", false},
        {"create\t\v\fprocedure\rp", true},
        {"CREATE  ", false},
        {"REPLACE PROCEDURES p", false},
    };
    for (const Case& c : cases) {
        RequestRig rig;
        auto stmt = newVellamarStatement(*rig.con, rig.channel, Context::background(), c.text);
        VellamarRows rows(stmt, false);
        // The rows are built directly without running a request, so the text to be examined is set
        // by hand.
        rows.m_sNativeSQL = c.text;
        EXPECT_EQ(isCreateProcedure(rows), c.expected) << c.text;
    }
}

TEST(ProcedurePieces, Boundaries) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<size_t> pieces;
    };
    // The two-byte character fills 999495 and 999496, so the usual cut at 999496 would split it
    // and moves to 999497. The second piece has no such obstacle and takes 999496 bytes, up to
    // 1998993, which leaves 1007.
    std::string split2(2000000, 'a');
    split2[999495] = '\xC3';
    split2[999496] = '\xA9';
    // Four bytes starting at 999494 end just before 999498. The cut moves forward by two, leaving
    // 102 of the 999600 bytes.
    std::string split4(999600, 'b');
    std::memcpy(split4.data() + 999494, "\xF0\x9F\x98\x80", 4);
    // No character ever starts here, so the search for a boundary has to give up. It moves the cut
    // by three bytes at most, from 999496 to 999499.
    std::string invalid(999600, 'c');
    for (size_t i = 999490; i < 999600; ++i) invalid[i] = '\x80';
    // The same limit applies close to the end of the text: 999499 bytes go first and 2 remain,
    // instead of the cut running on to the end.
    std::string invalidAtEnd(999501, 'd');
    for (size_t i = 999496; i < invalidAtEnd.size(); ++i) invalidAtEnd[i] = '\xBF';
    // A text of 999500 bytes still goes out whole. One byte more and it is cut at 999496, below
    // the limit, which leaves room to stretch a piece over a split character.
    const std::vector<Case> cases = {
        {"one byte under the limit", std::string(999500, 'x'), {999500}},
        {"at the limit", std::string(999501, 'x'), {999496, 5}},
        {"two-byte character across the cut", split2, {999497, 999496, 1007}},
        {"four-byte character across the cut", split4, {999498, 102}},
        {"continuation bytes without a lead byte", invalid, {999499, 101}},
        {"continuation bytes up to the end", invalidAtEnd, {999499, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> got;
        size_t offset = 0;
        // The longest case has three pieces, so ten rounds are ample, and a missing last flag
        // cannot loop forever.
        for (int guard = 0; guard < 10; ++guard) {
            ProcedurePieceBounds b = procedurePieceAt(c.text, offset);
            ASSERT_LE(b.end, c.text.size());
            // An empty piece would leave the offset where it is and make no progress.
            ASSERT_GT(b.end, offset);
            got.push_back(b.end - offset);
            offset = b.end;
            if (b.last) break;
        }
        EXPECT_EQ(got, c.pieces);
        EXPECT_EQ(offset, c.text.size());
    }
}

TEST(ProcedurePieces, MessagesOfALongText) {
    RequestRig rig;
    std::string text = "CREATE PROCEDURE p() BEGIN ";
    // The filler is sized so that the text with its " END" is exactly 2000000 bytes. With the
    // character placed below, the pieces are 999497, 999496 and 1007 bytes long.
    text += std::string(2000000 - text.size() - 4, 'x');
    text += " END";
    text[999495] = '\xC3';
    text[999496] = '\xA9';
    // Each piece is a request of its own and needs its own answer, with a different request number
    // to tell them apart.
    for (uint32_t r : {41u, 42u, 43u}) rig.channel.reply(pieceAnswer(r));
    auto out = rig.query(text);
    ASSERT_FALSE(out.err) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 3u);
    EXPECT_EQ(rig.channel.abortables, (std::vector<bool>{false, false, false}));
    std::string joined;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto ps = sentParcels(rig.channel.sent[i]);
        if (i == 0) {
            // Only the first message carries the options, in parcels 85 and 129. The later ones
            // hold just the piece's number, its text and the closing parcel.
            EXPECT_EQ(flavors(ps), (std::vector<uint16_t>{128, 85, 69, 129, 153}));
            EXPECT_EQ(ps[1].body[1], 'E');           // the request's processing option
            EXPECT_EQ(ps[3].body, (Bytes{'N', 'Y'}));  // sp_spl is on by default
            joined += asText(ps[2].body);
            EXPECT_EQ(ps[2].body.size(), 999497u);
        } else {
            EXPECT_EQ(flavors(ps), (std::vector<uint16_t>{128, 69, 153}));
            joined += asText(ps[1].body);
        }
        // Even the third message, with only 1007 bytes of text, uses the long form, so the choice
        // does not follow the size of a single message.
        EXPECT_TRUE(ps[0].longHeader);
        // The second byte counts pieces from 1 and the third is 1 only on the last, so the third
        // message has 0, 3, 1.
        EXPECT_EQ(ps[0].body, (Bytes{0, uint8_t(i + 1), uint8_t(i == 2 ? 1 : 0)}));
    }
    EXPECT_EQ(joined, text);
    // The rows carry the number from the last answer, not from the first.
    EXPECT_EQ(out.rows->m_uRequestNumber, 43u);
    EXPECT_TRUE(out.rows->m_bFreedSpool);
}

TEST(ProcedurePieces, ShortTextOnePieceShortHeader) {
    ConParams p;
    // Turns the second letter of the procedure options from Y to N, as checked at the end.
    p.M_bSaveSPL = false;
    RequestRig rig(p);
    rig.channel.reply(pieceAnswer(7));
    auto out = rig.query("REPLACE PROCEDURE p() BEGIN END");
    ASSERT_FALSE(out.err) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 1u);
    auto ps = sentParcels(rig.channel.sent[0]);
    EXPECT_EQ(flavors(ps), (std::vector<uint16_t>{128, 85, 69, 129, 153}));
    EXPECT_FALSE(ps[0].longHeader);
    // The single piece is number 1 and the last one at the same time.
    EXPECT_EQ(ps[0].body, (Bytes{0, 1, 1}));
    EXPECT_EQ(ps[3].body, (Bytes{'N', 'N'}));
}

TEST(ProcedurePieces, CancelBetweenPiecesClosesWithAnEmptyLastPiece) {
    RequestRig rig;
    auto [ctx, cancel] = Context::withCancel(Context::background());
    rig.channel.replyWith([&cancel](const Bytes&) -> Result<ExchangeReply> {
        cancel();  // the caller gives up while the first piece is being answered
        return ExchangeReply{std::make_shared<const Bytes>(pieceAnswer(1)), false};
    });
    // The closing piece is sent and answered as well. Without this second reply the channel would
    // fail with its own error.
    rig.channel.reply(pieceAnswer(2));
    // At 1500021 bytes the text needs two pieces, so the cancel falls between them.
    auto out = rig.query("CREATE PROCEDURE p() " + std::string(1500000, 'z'), ctx);
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Error 530]"), std::string::npos) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 2u);
    auto ps = sentParcels(rig.channel.sent[1]);
    EXPECT_EQ(flavors(ps), (std::vector<uint16_t>{128, 69, 153}));
    // Piece 2, marked as the last. The text parcel is still present but empty, so none of the
    // remaining text reaches the server.
    EXPECT_EQ(ps[0].body, (Bytes{0, 2, 1}));
    EXPECT_TRUE(ps[1].body.empty());

    // Cancelled before anything was sent: nothing goes out.
    RequestRig early;
    auto [ctx2, cancel2] = Context::withCancel(Context::background());
    // No procedure has been started on the server yet, so there is nothing to close either.
    cancel2();
    out = early.query("CREATE PROCEDURE p() BEGIN END", ctx2);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(early.channel.sent.empty());
}

TEST(ProcedurePieces, DatabaseFailureStopsThePieces) {
    RequestRig rig;
    // This is the only scripted reply. The channel records a message before looking for its
    // answer, so a second piece would still be counted below.
    rig.channel.reply(response(1, {testing::failure(1, 5526, "SPL compile failed"), endRequest()}));
    auto out = rig.query("CREATE PROCEDURE p() " + std::string(1500000, 'z'));
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Error 5526]"), std::string::npos) << out.err->text();
    EXPECT_EQ(rig.channel.sent.size(), 1u);
}

TEST(ExportFileNames, NumberGoesBeforeTheBaseNamesLastDot) {
    struct Case {
        std::string path;
        int64_t k;
        std::string expected;
    };
    // The number goes before the last dot of the final path component only, so "run.d/out" becomes
    // "run.d/out_1" and the folder's dot is ignored. Without a dot it is appended. Zero or a
    // negative number leaves the path as it is, and an empty path stays empty.
    const std::vector<Case> cases = {
        {"out.csv", 0, "out.csv"},     {"out.csv", 1, "out_1.csv"},        {"out.csv", 2, "out_2.csv"},
        {"results", 1, "results_1"},   {"a.b.csv", 3, "a.b_3.csv"},        {"run.d/out", 1, "run.d/out_1"},
        {"run.d/out.csv", 1, "run.d/out_1.csv"}, {"/tmp/x.y/z", 12, "/tmp/x.y/z_12"}, {"", 1, ""},
        {"out.csv", -1, "out.csv"},
    };
    for (const Case& c : cases) EXPECT_EQ(getExportFilePathName(c.path, c.k), c.expected) << c.path << " " << c.k;
}

// Each test gets a new folder of its own, so the listing holds only what that test wrote.
class ExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs the six trailing X characters and overwrites them in place, so the
        // template has to be a modifiable string.
        std::string tmpl = (fs::temp_directory_path() / "vmexpXXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string read(const std::string& name) {
        // Binary mode keeps line ends as written. A file that cannot be opened reads as an empty
        // string.
        std::ifstream in(fs::path(dir) / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        // A directory iterator gives no fixed order, so the names are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string dir;
};

TEST_F(ExportTest, EachResultSetToItsNumberedFile) {
    RequestRig rig;
    // Two INTEGER columns, the second NULL; an UPDATE; a SELECT without rows; one more row.
    Bytes rec = testing::parcel(10, testing::cat({Bytes{0x40}, testing::be32(3), testing::be32(0)}));
    // The record's indicator byte 0x40 has its second-highest bit set, which marks column 2 as
    // NULL. Four zero bytes still hold its place in the record, since a NULL is sent with its full
    // width.
    rig.channel.reply(response(9, {success(1, 1, 1), intColumns(2), rec, endStatement(), success(2, 5, 3), endStatement(),
                                   success(3, 0, 1), intColumns(1), endStatement(), success(4, 1, 1), intColumns(1),
                                   intRecord(-7), endStatement(), endRequest()}));
    auto out = rig.query("{fn vellamar_write_csv(" + dir + "/out.csv)}SELECT a, b FROM t; UPDATE t SET a = 1; SELECT c FROM "
                         "t WHERE 1 = 0; SELECT d FROM t");
    ASSERT_FALSE(out.err) << out.err->text();
    // File numbers count result sets, not statements: the UPDATE takes none, while the SELECT
    // without rows still gets a file with only its heading.
    EXPECT_EQ(files(), (std::vector<std::string>{"out.csv", "out_1.csv", "out_2.csv"}));
    // The column description carries no names, so the headings are empty quoted strings. The NULL
    // leaves nothing after the comma.
    EXPECT_EQ(read("out.csv"), "\"\",\"\"\n3,\n");
    EXPECT_EQ(read("out_1.csv"), "\"\"\n");
    EXPECT_EQ(read("out_2.csv"), "\"\"\n-7\n");
    // The files are written during the query itself, and the exporter is gone when it returns.
    EXPECT_EQ(out.rows->m_fileExporter, nullptr);
}

TEST_F(ExportTest, FakeResultSetsCarryWarning547) {
    RequestRig rig;
    rig.channel.reply(response(9, {success(1, 5, 3), endStatement(), success(2, 1, 1), intColumns(1), intRecord(4),
                                   endStatement(), endRequest()}));
    auto out = rig.query("{fn vellamar_fake_result_sets}{fn vellamar_write_csv(" + dir + "/f.csv)}UPDATE t SET a = 1; SELECT a FROM t");
    ASSERT_FALSE(out.err) << out.err->text();
    // The UPDATE's fake result set, then the SELECT's fake and real ones.
    EXPECT_EQ(files(), (std::vector<std::string>{"f.csv", "f_1.csv", "f_2.csv"}));
    const std::string fake = read("f.csv");
    EXPECT_EQ(fake.substr(0, fake.find('\n')),
              "NativeSQL,RequestNumber,StatementNumber,ActivityType,ActivityCount,WarningCode,WarningMessage,"
              "ColumnMetadata,ParameterMetadata");
    // The UPDATE's activity count of 5 is followed directly by the warning code, so both columns
    // are checked in one search.
    EXPECT_NE(fake.find(",5,547,\"[Version "), std::string::npos) << fake;
    // A no-break space separates the two sentences of the message, so an ordinary space here would
    // not match.
    EXPECT_NE(fake.find("[Warning 547] No result set was produced for statement 1 (activity type 'Update').\u00A0Cannot "
                        "export results to file " + dir + "/f.csv."),
              std::string::npos);
    EXPECT_EQ(read("f_2.csv"), "\"\"\n4\n");
}

TEST_F(ExportTest, UnwritableNumberedFileIs548) {
    RequestRig rig;
    fs::create_directory(fs::path(dir) / "sub");
    // Opening a folder for writing fails whatever rights the user has, which holds even when the
    // tests run as root.
    fs::create_directory(fs::path(dir) / "sub" / "o_1.csv");  // a folder where the second file goes
    rig.channel.reply(response(9, {success(1, 1, 1), intColumns(1), intRecord(1), endStatement(), success(2, 1, 1),
                                   intColumns(1), intRecord(2), endStatement(), endRequest()}));
    auto out = rig.query("{fn vellamar_write_csv(" + dir + "/sub/o.csv)}SELECT 1; SELECT 2");
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Error 548] Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file " + dir +
                                   "/sub/o_1.csv"),
              std::string::npos)
        << out.err->text();
    // The first result set was written out before the second failed, and its file is kept.
    EXPECT_EQ(read("sub/o.csv"), "\"\"\n1\n");
}

TEST_F(ExportTest, FullDiskFailsTheRequest) {
    // Writes to this device fail with a full-disk error although opening it succeeds, so the
    // failure has to be caught while writing or flushing. The device does not exist on every
    // platform.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    RequestRig rig;
    rig.channel.reply(response(9, {success(1, 1, 1), intColumns(1), intRecord(1), endStatement(), endRequest()}));
    auto out = rig.query("{fn vellamar_write_csv(/dev/full)}SELECT 1");
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("write /dev/full: No space left on device"), std::string::npos) << out.err->text();
}

}  // namespace
}  // namespace vellamar::driver
