// Reading local files named by the host: every unreadable path is an error with its reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/local_file.hpp"

namespace vellamar {
namespace {

TEST(LocalFile, RegularFileIsReadAndEverythingElseFailsWithItsReason) {
    char tmpl[] = "/tmp/vellamar-local-file-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string file = dir + "/ca.pem", fifo = dir + "/fifo", empty = dir + "/empty";
    std::ofstream(file, std::ios::binary) << std::string("abc\0def", 7);
    std::ofstream(empty, std::ios::binary).flush();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    auto read = readLocalFile(file);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, std::string("abc\0def", 7));
    auto none = readLocalFile(empty);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");

    struct Case {
        std::string path;
        size_t limit;
        std::string text;
    };
    const Case cases[] = {
        {dir, kMaxLocalFileBytes, "read " + dir + ": Is a directory"},
        {fifo, kMaxLocalFileBytes, "read " + fifo + ": not a regular file"},
        {dir + "/missing", kMaxLocalFileBytes, "open " + dir + "/missing: No such file or directory"},
        {file, 6, "read " + file + ": larger than 6 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = readLocalFile(c.path, c.limit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vellamar
