// Answers to the database's requests for deferred LOBs and client files, against a scripted
// server: chunking, receipts, the refusals that keep the connection in step, and files that
// cannot be sent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

using sqlaccess::Value;

// What the tests read back from one message the driver sent. The defaults stand for whatever the
// message lacks: a message with no data parcel leaves `data` empty, and one with no end marker
// leaves `last` false.
struct Chunk {
    uint8_t kind = 0;
    Bytes data;  // the body of the multipart data parcel
    bool last = false;
};

// Decodes a sent message by walking its parcels: flavor 140 supplies the data and flavor 141 marks
// the end. The message has to parse, because the parcel list and the body are dereferenced
// unchecked. If a message held two data parcels, the second would replace the first, since
// `assign` does not append.
Chunk chunkOf(const Bytes& message) {
    Chunk c;
    // The message kind is the third byte of the message, so anything shorter counts as kind 0.
    c.kind = message.size() > 2 ? message[2] : 0;
    auto parcels = getMessageParcels(message);
    for (auto p : *parcels) {
        const uint16_t f = parcelCookedFlavor(p);
        if (f == 140) {
            auto body = parcelBody(p);
            c.data.assign(body->begin(), body->end());
        }
        // The presence of the parcel is the whole signal; its body is not looked at.
        if (f == 141) c.last = true;
    }
    return c;
}

// The receipt that has to follow each LOB chunk except the last. The last chunk is answered by the
// outcome of the statement instead.
Bytes received() { return response(1, {parcel(152, {})}); }
Bytes inserted() { return response(1, {success(1, 1, 3), endRequest()}); }
// Asks for a deferred value by its token. The tests here bind a single long value, which is
// registered under token 1.
Bytes elicitData(int32_t token) { return response(1, {parcel(150, be32(uint32_t(token)))}); }
// Asks for a client file. The name goes after a 16-bit length, so it can hold at most 65535 bytes.
Bytes elicitFile(std::string_view name) {
    return response(1, {parcel(151, cat({hex("00 00 00 00"), be16(uint16_t(name.size())), text(name)}))});
}

// Reduces an error to its own sentence so that tests can compare it exactly: everything through
// the driver prefix is dropped, then everything from the first line end, where the stack begins.
// Text without the prefix is kept from its start, and text without a line end is kept whole.
std::string message(const Error& e) {
    std::string_view t = e.text();
    constexpr std::string_view kPrefix = "[Vellamar SQL Driver] ";
    if (size_t at = t.find(kPrefix); at != std::string_view::npos) t.remove_prefix(at + kPrefix.size());
    return std::string(t.substr(0, t.find('\n')));
}

// The base constructor has already made the connection when this body runs, so the limit is in
// place before any request.
struct LobRig : RequestRig {
    explicit LobRig(uint32_t usingLimit) { con->m_config.M_uMaxUsingDataSizeInBytes = usingLimit; }
};

// With a limit of 32101 each chunk holds 32101 - 100 = 32001 bytes of the value, so 80000 bytes go
// as 32001 + 32001 + 15998. The length of 32001 checks that an exact fit does not produce an extra
// empty chunk.
TEST(ElicitedLob, ChunksOfTheLimitLessAHundredWithReceiptsBetween) {
    struct Case {
        size_t length;
        std::vector<size_t> chunks;  // data bytes per chunk, prefix not counted
    } cases[] = {
        {32001, {32001}},           // exactly one chunk size: one last chunk
        {32002, {32001, 1}},        // one byte more: two chunks
        {80000, {32001, 32001, 15998}},
    };
    for (const auto& c : cases) {
        LobRig rig(32101);
        rig.channel.reply(elicitData(1));
        // Starts at 1 because the last chunk gets no receipt: three chunks need two, and a single
        // chunk needs none.
        for (size_t i = 1; i < c.chunks.size(); ++i) rig.channel.reply(received());
        rig.channel.reply(inserted());
        std::string lob(c.length, 'q');
        // Distinct end bytes make a lost or shifted first or last byte show up when the chunks are
        // joined again.
        lob[0] = 'A';
        lob.back() = 'Z';
        std::vector<Value> row{lob};
        auto out = rig.bound("INSERT INTO t VALUES (?)", row);
        ASSERT_FALSE(out.err) << out.err->text();
        ASSERT_EQ(rig.channel.sent.size(), 1 + c.chunks.size()) << c.length;
        std::string back;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            Chunk k = chunkOf(rig.channel.sent[1 + i]);
            EXPECT_EQ(k.kind, 13);  // Elicit
            EXPECT_EQ(k.last, i + 1 == c.chunks.size());
            // Only the first chunk carries eight zero bytes ahead of the value, and they come on
            // top of the chunk size: a full first chunk has 32009 bytes of data.
            size_t prefix = i == 0 ? 8 : 0;
            ASSERT_EQ(k.data.size(), c.chunks[i] + prefix) << c.length << " chunk " << i;
            if (i == 0) {
                EXPECT_EQ(Bytes(k.data.begin(), k.data.begin() + 8), Bytes(8, 0));
            }
            back.append(k.data.begin() + long(prefix), k.data.end());
        }
        EXPECT_EQ(back, lob);
        // The map belongs to the connection and outlives the request, so an entry left here would
        // keep its value into later requests.
        EXPECT_TRUE(rig.con->m_mapDeferredLobs.empty());
    }
}

// A limit of 1100 cuts the 40000 bytes into chunks of 1000, so the first chunk is not the last and
// needs a receipt. The reply is a success for the statement instead, and the driver has to report
// that as an error rather than accept it.
TEST(ElicitedLob, AMissingReceiptEndsTheRequest) {
    LobRig rig(1100);
    rig.channel.reply(elicitData(1));
    rig.channel.reply(inserted());
    std::vector<Value> row{std::string(40000, 'x')};
    auto out = rig.bound("INSERT INTO t VALUES (?)", row);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(message(*out.err), "The Vellamar Database did not provide expected Received Elicit Data parcel");
}

// Covers a token nobody registered and limits that leave no room for data: 100 - 100 is zero bytes
// per chunk, and subtracting a hundred from 0 in unsigned arithmetic would wrap to a huge size.
TEST(ElicitedLob, UnknownTokensAndTinyLimitsAbortInsteadOfSendingNothing) {
    struct Case {
        uint32_t limit;
        int32_t token;
        const char* text;
    } cases[] = {
        {1100, 7, "The Vellamar Database asked for deferred LOB token 7, which this request did not register"},
        {100, 1, "The Vellamar Database reported MaxUsingDataSizeInBytes of 100 bytes, too small to carry elicited data"},
        {0, 1, "The Vellamar Database reported MaxUsingDataSizeInBytes of 0 bytes, too small to carry elicited data"},
    };
    for (const auto& c : cases) {
        LobRig rig(c.limit);
        rig.channel.reply(elicitData(c.token));
        // The server answers the abort with a failure of its own. The exact comparison below shows
        // that this answer does not displace the reason for the abort.
        rig.channel.abortReply = response(1, {failure(1, 2610, "aborted")});
        std::vector<Value> row{std::string(40000, 'x')};
        auto out = rig.bound("INSERT INTO t VALUES (?)", row);
        ASSERT_TRUE(out.err);
        EXPECT_EQ(message(*out.err), c.text);
        ASSERT_EQ(rig.channel.sent.size(), 1u) << "no Elicit message may carry an empty value as data";
        EXPECT_EQ(rig.channel.aborts, std::vector<bool>{true});
        EXPECT_TRUE(rig.con->m_mapDeferredLobs.empty());
    }
}

// The cancel fires while the first chunk is being answered, and that answer is a valid receipt.
// The context is therefore the only reason to stop, and the driver has to notice it before sending
// the second of 40 chunks.
TEST(ElicitedLob, ACancelBetweenChunksAbortsWith530) {
    LobRig rig(1100);
    auto [ctx, cancel] = Context::withCancel(Context::background());
    rig.channel.reply(elicitData(1));
    rig.channel.replyWith([cancel = cancel](const Bytes&) -> Result<ExchangeReply> {
        cancel();
        return ExchangeReply{std::make_shared<const Bytes>(received()), false};
    });
    rig.channel.abortReply = response(1, {failure(1, 2610, "aborted")});
    std::vector<Value> row{std::string(40000, 'x')};
    auto out = rig.bound("INSERT INTO t VALUES (?)", row, ctx);
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Error 530]"), std::string::npos) << out.err->text();
    EXPECT_EQ(rig.channel.sent.size(), 2u);  // the Start and one chunk
    EXPECT_EQ(rig.channel.aborts, std::vector<bool>{true});
    // The rows object is there even though the request failed, and it records that the abort went
    // out.
    EXPECT_TRUE(out.rows->m_bAbortSent);
}

// Gives each test a directory of its own. The process id keeps test processes running side by side
// apart, and within one process the removal in `TearDown` lets the next test reuse the same path.
class ElicitedFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("vellamar-elicit-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the request asks for it.
    void write(const std::string& p, const std::string& data) const { std::ofstream(p, std::ios::binary) << data; }

    std::filesystem::path dir;
};

// A request size of 200 gives chunks of 100 bytes here, so 250 bytes go as 100, 100 and 50. Unlike
// a LOB, a file has no eight-byte prefix on its first chunk.
TEST_F(ElicitedFile, ANamedFileGoesWholeInChunks) {
    RequestRig rig;
    rig.con->m_config.M_uMaxRequestSizeInBytes = 200;
    const std::string name = path("data.txt");
    std::string data(250, 'f');
    data[0] = '<';
    data.back() = '>';
    write(name, data);
    rig.channel.reply(elicitFile(name));
    // The replies to chunks before the last are not examined.
    rig.channel.reply(response(1, {success(1, 0, 1)}));
    rig.channel.reply(response(1, {success(1, 0, 1)}));
    rig.channel.reply(response(1, {success(1, 1, 1), endRequest()}));
    // The name has to appear in the request text, here inside a SQL comment, or the driver refuses
    // to send the file.
    auto out = rig.query("SELECT 1 /* " + name + " */");
    ASSERT_FALSE(out.err) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 4u);
    std::string back;
    for (size_t i = 1; i < 4; ++i) {
        Chunk k = chunkOf(rig.channel.sent[i]);
        EXPECT_EQ(k.kind, 13);
        EXPECT_EQ(k.data.size(), i < 3 ? 100u : 50u);
        EXPECT_EQ(k.last, i == 3);
        back.append(k.data.begin(), k.data.end());
    }
    EXPECT_EQ(back, data);
}

// The server waits for an answer once it has asked for a file, so each refusal still sends one
// empty last chunk. The server's failure then comes back with the local cause added. An empty file
// sends the same chunk but is no failure, so no cause may appear.
TEST_F(ElicitedFile, FilesThatCannotBeSentGiveAnEmptyLastChunkAndTheCause) {
    const std::string fifo = path("fifo");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a driver that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string secret = path("secret");
    // This file exists and can be read, so its refusal can only come from the name missing in the
    // request text.
    write(secret, "not for the server");
    const std::string empty = path("empty");
    write(empty, "");
    struct Case {
        std::string name;
        std::string requestText;
        const char* cause;  // null: no file failure
    } cases[] = {
        {path("missing"), "SELECT 1 /* " + path("missing") + " */", "No such file or directory"},
        {fifo, "SELECT 1 /* " + fifo + " */", "The file is not a regular file"},
        {dir.string(), "SELECT 1 /* " + dir.string() + " */", "The file is not a regular file"},
        {secret, "SELECT 1", "The file name does not appear in the text of the request"},
        {"", "SELECT 1", "The file name does not appear in the text of the request"},
        {empty, "SELECT 1 /* " + empty + " */", nullptr},
    };
    for (const auto& c : cases) {
        RequestRig rig;
        rig.channel.reply(elicitFile(c.name));
        rig.channel.reply(response(1, {failure(1, 3807, "no file"), endRequest()}));
        auto out = rig.query(c.requestText);
        ASSERT_TRUE(out.err) << c.name;
        ASSERT_EQ(rig.channel.sent.size(), 2u) << c.name;
        Chunk k = chunkOf(rig.channel.sent[1]);
        EXPECT_TRUE(k.data.empty()) << c.name;
        EXPECT_TRUE(k.last) << c.name;
        EXPECT_NE(out.err->text().find("[Error 3807]"), std::string::npos);
        if (c.cause) {
            EXPECT_NE(out.err->text().find("could not be opened"), std::string::npos) << out.err->text();
            EXPECT_NE(out.err->text().find(c.cause), std::string::npos) << out.err->text();
        } else {
            EXPECT_EQ(out.err->text().find("could not be opened"), std::string::npos) << out.err->text();
        }
    }
}

// The 300-byte file is cut to 150 after its first chunk of 100. The next read finds 50 bytes and
// then the end, where a loop waiting for the full count would never finish. Those 50 bytes are not
// sent: the third message is an empty last chunk, and the error counts 150 of 300 bytes.
TEST_F(ElicitedFile, AFileThatEndsEarlyIsAReadFailureNotALoop) {
    RequestRig rig;
    rig.con->m_config.M_uMaxRequestSizeInBytes = 200;
    const std::string name = path("shrinking");
    write(name, std::string(300, 's'));
    rig.channel.reply(elicitFile(name));
    // After the first chunk the file loses its end.
    rig.channel.replyWith([name](const Bytes&) -> Result<ExchangeReply> {
        // A failed truncation becomes the error of the request, so the checks below fail instead
        // of testing an unchanged file.
        if (::truncate(name.c_str(), 150) != 0) return fail(Error::fromText("truncate failed"));
        return ExchangeReply{std::make_shared<const Bytes>(response(1, {success(1, 0, 1)})), false};
    });
    rig.channel.reply(response(1, {failure(1, 3807, "short file"), endRequest()}));
    auto out = rig.query("SELECT 1 /* " + name + " */");
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("Failure reading from resource " + name), std::string::npos) << out.err->text();
    EXPECT_NE(out.err->text().find("The file ended after 150 of its 300 bytes"), std::string::npos) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 3u);
    Chunk last = chunkOf(rig.channel.sent[2]);
    EXPECT_TRUE(last.data.empty());
    EXPECT_TRUE(last.last);
}

// The padding of 1500000 bytes makes the driver send the text in two pieces, with the file name in
// the first. The three requests check where the upload falls between the pieces and which piece's
// error may mention the file.
TEST_F(ElicitedFile, AProcedurePieceUploadsItsFileAndKeepsItsFailureToItself) {
    const std::string name = path("body.c");
    write(name, "int body;");
    const std::string missing = path("missing.c");
    auto text = [](const std::string& file) { return "CREATE PROCEDURE p() /* " + file + " */ " + std::string(1500000, 'z'); };
    auto pieceAnswer = [] { return response(1, {success(1, 0, 104), endStatement(), endRequest()}); };

    // The file goes between the pieces, and the piece's answer comes after its last chunk.
    RequestRig rig;
    // The replies are used up in sending order: the first piece gets the request for the file, the
    // file's chunk gets the first piece's answer, and the second piece gets its own.
    rig.channel.reply(elicitFile(name));
    rig.channel.reply(pieceAnswer());
    rig.channel.reply(pieceAnswer());
    auto out = rig.query(text(name));
    ASSERT_FALSE(out.err) << out.err->text();
    ASSERT_EQ(rig.channel.sent.size(), 3u);
    Chunk k = chunkOf(rig.channel.sent[1]);
    EXPECT_EQ((std::tuple{k.kind, asText(k.data), k.last}), (std::tuple{uint8_t{13}, std::string("int body;"), true}));
    EXPECT_EQ(rig.channel.sent[2][2], 5);  // the second piece

    // A piece that fails after its file could not be sent carries the file failure as the cause.
    RequestRig failing;
    failing.channel.reply(elicitFile(missing));
    failing.channel.reply(response(1, {failure(1, 3580, "The file did not arrive."), endRequest()}));
    out = failing.query(text(missing));
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Error 3580]"), std::string::npos) << out.err->text();
    EXPECT_NE(out.err->text().find("File " + missing + " was requested by the Vellamar Database and could not be opened"),
              std::string::npos)
        << out.err->text();
    // The first piece and the empty chunk are all that goes out; the second piece is not sent
    // after the first has failed.
    EXPECT_EQ(failing.channel.sent.size(), 2u);

    // A piece that the server takes without the file drops its failure; a later piece's own
    // failure does not inherit it.
    RequestRig later;
    later.channel.reply(elicitFile(missing));
    // This success answers the empty chunk, which settles the first piece and ends the life of its
    // file failure before the second piece fails with 5526.
    later.channel.reply(pieceAnswer());
    later.channel.reply(response(1, {failure(1, 5526, "SPL compile failed"), endRequest()}));
    out = later.query(text(missing));
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err->text().find("[Error 5526]"), std::string::npos) << out.err->text();
    EXPECT_EQ(out.err->text().find("could not be opened"), std::string::npos) << out.err->text();
}

}  // namespace
}  // namespace vellamar::driver::testing
