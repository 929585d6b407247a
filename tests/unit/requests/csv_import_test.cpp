// A request that binds the records of a CSV file: the Start messages of its segments written from
// the records packed as they are read, against the same records sent as bound values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/capture_stdout.hpp"
#include "unit/requests/request_fixtures.hpp"

namespace vellamar::driver::testing {
namespace {

namespace fs = std::filesystem;

Bytes recordsInserted() { return response(1, {success(1, 1, 3), endRequest()}); }

class CsvFile {
public:
    explicit CsvFile(const std::string& content) {
        std::string tmpl = (fs::temp_directory_path() / "vmcsvimportXXXXXX").string();
        const int fd = ::mkstemp(tmpl.data());
        ::close(fd);
        m_path = tmpl;
        std::ofstream(m_path, std::ios::binary) << content;
    }
    ~CsvFile() { fs::remove(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct Sent {
    std::vector<Bytes> messages;
    std::string error;
};

// The messages an import of `file` sends and its error. A trace of the request sends the records
// as bound values, one parcel written at a time; without one they go packed.
Sent importMessages(const CsvFile& file, bool trace, bool sip, bool lobs, uint32_t bodySize, const std::string& columns) {
    ConParams p;
    p.M_uMaxMessageBodySize = bodySize;
    p.M_uLog = trace ? 1 : 0;
    p.M_bSIPSupport = sip;
    p.M_bLOBSupport = lobs;
    p.M_sFieldQuote = "'";
    RequestRig rig(p);
    rig.con->m_config.M_uSIPRequestSupport = 1;
    rig.con->m_config.M_uSIPResponseSupport = 1;
    rig.con->m_config.M_uMultipartParcelAndLOBSupport = 1;
    for (int k = 0; k < 200; ++k) rig.channel.reply(recordsInserted());
    ::vellamar::testing::CaptureStdout quiet;
    auto out = rig.query("{fn vellamar_read_csv(" + file.path() + ")}INSERT INTO t VALUES (" + columns + ")");
    // The error's text without the stack of where it was made.
    std::string error;
    if (out.err) {
        std::string_view text = out.err->text();
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            if (const auto line = text.substr(at, end - at); !line.starts_with(" at ")) error.append(line).append("\n");
            at = end + 1;
        }
    }
    return {rig.channel.sent, error};
}

std::string records(int count, int firstLong = -1) {
    std::string text = "i,v,n,q\n";
    for (int k = 0; k < count; ++k) {
        // Texts of growing and shrinking length, NULLs in every column in turn, quoted fields
        // with doubled quotes, separators and line ends inside.
        std::string v = std::string(static_cast<size_t>(k * 7 % 90), 'v');
        if (k == firstLong) v = std::string(40000, 'L');
        std::string n = k % 4 == 2 ? "" : std::to_string(int64_t{k} * 1000003);
        std::string q = k % 5 == 0 ? "'it''s, " + std::to_string(k) + "\r\nnext'" : k % 5 == 1 ? "''" : "'plain'";
        std::string i = k % 4 == 0 ? "" : std::to_string(k);
        text += i + "," + v + "," + n + "," + q + "\n";
    }
    return text;
}

TEST(CsvImport, PackedSegmentsAreTheBytesOfTheRecordsBoundAsValues) {
    struct Case {
        std::string name;
        std::string file;
        uint32_t bodySize;
    } cases[] = {
        // Several segments cut by the request's room.
        {"short texts", records(1000), 16000},
        // A text long enough to go as a deferred CLOB sends its segment as values; the segments
        // around it go packed.
        {"a long text inside", records(1000, 500), 16000},
        {"a long text first", records(300, 0), 64000},
        // The reader hands over segments around the records it could not parse.
        {"parse errors", "a,b\n1,2\n3,4,5\n6,'x'y\n7,8\n", 64000},
        {"one field", "x\n1\n\n'a''b'\n", 64000},
    };
    for (const Case& c : cases)
        for (bool sip : {false, true})
            for (bool lobs : {false, true}) {
                SCOPED_TRACE(::testing::Message() << c.name << " sip " << sip << " lobs " << lobs);
                const CsvFile file(c.file);
                const std::string columns = c.name == "one field" ? "?" : c.name == "parse errors" ? "?, ?" : "?, ?, ?, ?";
                const Sent values = importMessages(file, true, sip, lobs, c.bodySize, columns);
                const Sent packed = importMessages(file, false, sip, lobs, c.bodySize, columns);
                EXPECT_EQ(packed.error, values.error);
                EXPECT_EQ(packed.messages.size(), values.messages.size());
                EXPECT_TRUE(packed.messages == values.messages);
                if (c.name == "short texts") {
                    EXPECT_GT(packed.messages.size(), 3u);
                }
                if (c.name == "parse errors") {
                    EXPECT_NE(packed.error.find("wrong number of fields"), std::string::npos);
                }
            }
}

}  // namespace
}  // namespace vellamar::driver::testing
