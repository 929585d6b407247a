// The utility operations and the output conventions of the operations that this build cannot
// serve yet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "capi/host_memory.hpp"
#include "capi/operations.hpp"

namespace vellamar::capi {
namespace {

std::string take(char*& text) {
    std::string out = text ? text : "";
    freePointer(0, text);
    text = nullptr;
    return out;
}

TEST(RandomBytes, CountsZeroSixteenAndNegative) {
    char* error = reinterpret_cast<char*>(1);
    void* bytes = nullptr;
    getRandomBytes(0, 0, &error, &bytes);
    EXPECT_EQ(error, nullptr);
    ASSERT_NE(bytes, nullptr);  // a valid empty allocation
    freePointer(0, bytes);

    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        bytes = nullptr;
        getRandomBytes(0, 16, &error, &bytes);
        ASSERT_EQ(error, nullptr);
        ASSERT_NE(bytes, nullptr);
        seen.insert(std::string(static_cast<char*>(bytes), 16));
        freePointer(0, bytes);
    }
    EXPECT_EQ(seen.size(), 3u);

    void* untouched = reinterpret_cast<void*>(0x10);
    getRandomBytes(0, -1, &error, &untouched);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(take(error).find("Random byte count -1 is negative"), std::string::npos);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x10));
}

TEST(CombineJSONTexts, SlotConventions) {
    char* error = nullptr;
    char* combined = nullptr;
    combineJSONTexts(R"({"c":"1","b":{"x":"2"}})", R"({"b":{"y":"3"},"a":"4"})", &error, &combined);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(take(combined), R"({"a":"4","b":{"y":"3"},"c":"1"})");

    char sentinel[] = "host's";
    combined = sentinel;
    combineJSONTexts("[]", "{}", &error, &combined);
    EXPECT_EQ(combined, sentinel);  // left untouched on failure
    EXPECT_EQ(take(error), "json: cannot read array as an object");

    // NULL texts read as empty text, which is not a JSON object.
    combineJSONTexts(nullptr, "{}", &error, &combined);
    EXPECT_NE(take(error).find("parse error"), std::string::npos);
}

TEST(ParseParams, WritesLogAndImmediateOnlyOnSuccess) {
    char* error = reinterpret_cast<char*>(1);
    uint64_t log = 99;
    int32_t immediate = 7;
    parseParams(R"({"host":"127.0.0.1"})", &error, &log, &immediate);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(log, 0u);
    EXPECT_TRUE(immediate == 0 || immediate == 1);

    log = 99;
    immediate = 7;
    parseParams("not json", &error, &log, &immediate);
    EXPECT_FALSE(take(error).empty());
    EXPECT_EQ(log, 99u);
    EXPECT_EQ(immediate, 7);

    parseParams(R"({"host":"127.0.0.1"})", &error, &log, nullptr);  // the immediate flag is optional
    EXPECT_EQ(error, nullptr);
}

TEST(MarshalOutputString, CountIncludesTheNul) {
    int32_t count = -1;
    uint64_t address = 1;
    marshalOutputString(nullptr, &count, &address);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(address, 0u);
    const char* text = "abc";
    marshalOutputString(text, &count, &address);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(address, reinterpret_cast<uintptr_t>(text));
}

TEST(CopyAndFree, ZeroCountAndNullAddressDoNothing) {
    char dest[2] = {'x', 0};
    copyAndFreePointer(0, "rlibFreeRawPointer", 0, 0, dest);
    EXPECT_EQ(dest[0], 'x');
    void* raw = copyToHost(std::vector<uint8_t>{1, 2, 3});
    uint8_t out[3] = {};
    copyAndFreePointer(0, "rlibFreeRawPointer", 3, reinterpret_cast<uintptr_t>(raw), out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    freePointer(0, nullptr);  // allowed, does nothing
}

TEST(HostMemory, FreedBatchesServeLaterCopiesWithTheirOwnBytes) {
    // Sizes about and around the batches a host takes one after another; a sanitizer sees a copy
    // handed room smaller than its bytes.
    const size_t sizes[] = {64 << 10, 80 << 10, 200 << 10, 100 << 10, 1 << 20, 40 << 10, 64 << 10};
    std::vector<void*> held;
    uint8_t fill = 1;
    for (int round = 0; round < 3; ++round) {
        for (size_t size : sizes) {
            const std::vector<uint8_t> bytes(size, fill);
            void* p = copyToHost(bytes);
            ASSERT_NE(p, nullptr);
            // No buffer the host still holds is handed out again.
            for (void* h : held) ASSERT_NE(p, h);
            ASSERT_EQ(std::memcmp(p, bytes.data(), size), 0) << size;
            held.push_back(p);
            ++fill;
        }
        // Some are freed now, some only after the next round took its buffers.
        for (size_t i = 0; i < held.size(); i += 2) freePointer(0, std::exchange(held[i], nullptr));
        std::erase(held, nullptr);
    }
    for (void* h : held) freePointer(0, h);
}

TEST(HostMemory, CopiesTakeTheLeastFreedBufferTheyFitIn) {
    // Whatever earlier tests freed is taken (kept buffers are never under 64 KiB, nor more than
    // four) and given back to the C allocator, not to the store.
    for (int i = 0; i < 4; ++i) std::free(copyToHost(std::vector<uint8_t>(64 << 10)));
    void* large = copyToHost(std::vector<uint8_t>(200 << 10));
    void* small = copyToHost(std::vector<uint8_t>(100 << 10));
    ASSERT_NE(large, nullptr);
    ASSERT_NE(small, nullptr);
    freePointer(0, large);
    freePointer(0, small);
    const struct {
        size_t size;
        void* want;
    } cases[] = {{90 << 10, small}, {150 << 10, large}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes(c.size, 7);
        void* p = copyToHost(bytes);
        EXPECT_EQ(p, c.want) << c.size;
        ASSERT_EQ(std::memcmp(p, bytes.data(), c.size), 0) << c.size;
        freePointer(0, p);
    }
}

TEST(HostMemory, BytesWrittenForTheHostAreHandedOverAsWritten) {
    // The first room is made for the expected size, taken from a freed buffer where one is large
    // enough, and grows past it; a sanitizer sees a write past the room.
    const struct {
        size_t expected;
        std::vector<size_t> pieces;
    } cases[] = {
        {0, {}},
        {0, {1}},
        {0, {100, 300, 5000, 70000}},
        {600 << 10, {9, 17, 600 << 10, 1}},
        {64 << 10, {200 << 10}},
        {1 << 20, {3, 3, 3}},
    };
    std::vector<void*> freedLater;
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            HostBytes out(c.expected);
            std::vector<uint8_t> want;
            uint8_t fill = 0;
            for (size_t piece : c.pieces) {
                uint8_t* p = out.room(piece);
                for (size_t i = 0; i < piece; ++i) p[i] = fill++;
                out.commit(piece);
                want.insert(want.end(), p, p + piece);
                ASSERT_EQ(out.size(), want.size());
            }
            void* handed = out.handOver();
            ASSERT_NE(handed, nullptr) << c.expected;
            if (!want.empty()) {
                EXPECT_EQ(std::memcmp(handed, want.data(), want.size()), 0) << c.expected;
            }
            // Handed over, the bytes are no longer the writer's to release.
            EXPECT_EQ(out.size(), 0u);
            // Every other buffer is freed at once, and serves the next case.
            if (round == 0) freePointer(0, handed);
            else freedLater.push_back(handed);
        }
        // A writer that never hands over releases its room.
        HostBytes dropped(c.expected);
        dropped.room(10)[0] = 1;
    }
    for (void* p : freedLater) freePointer(0, p);
}

TEST(HostMemory, EmptyAllocationsAreNotNull) {
    void* p = copyToHost({});
    EXPECT_NE(p, nullptr);
    free(p);
    char* t = textToHost("");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], '\0');
    free(t);
}

TEST(UnavailableOperations, ByReferenceBatchFetchWithZeroCountWritesNothing) {
    const uint8_t zero[8] = {};
    int32_t count = -1;
    uint64_t address = 9;
    int64_t rowCount = -1, byteCount = -1;
    void* values = reinterpret_cast<void*>(0x10);
    fetchRowsLittleEndian(0, 1, &count, &address, &rowCount, zero, &byteCount, &values);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(address, 9u);
    EXPECT_EQ(values, reinterpret_cast<void*>(0x10));

    // Five rows asked for, big-endian: the call fails and hands back the error pair.
    const uint8_t five[8] = {0, 0, 0, 0, 0, 0, 0, 5};
    fetchRowsLittleEndian(0, 1, &count, &address, &rowCount, five, &byteCount, &values);
    EXPECT_EQ(values, nullptr);
    ASSERT_GT(count, 0);
    char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(address));
    EXPECT_EQ(static_cast<size_t>(count), strlen(text) + 1);
    free(text);
}

}  // namespace
}  // namespace vellamar::capi
