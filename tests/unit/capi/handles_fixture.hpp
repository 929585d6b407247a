// The fixture and helpers of the tests of connection and rows handles against a scriptable
// "vellamar" driver.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "capi/operations.hpp"
#include "common/bytes.hpp"
#include "test_driver.hpp"

namespace vellamar::capi::handles_testing {

using testing::script;
using testing::TestColumn;
using testing::TestResultSet;

// The first handles any test made: numbering starts from one.
inline uint64_t g_firstConnHandle = 0;
// Zero means none drawn yet, so connect() and query() store a handle here just once per process.
inline uint64_t g_firstRowsHandle = 0;

// Copies the text, frees it and nulls the slot, so the same variable can serve as an empty error
// slot for the next call. A null slot gives an empty string.
inline std::string take(char*& text) {
    std::string out = text ? text : "";
    freePointer(0, text);
    text = nullptr;
    return out;
}

// With a null p the result is empty and n is not used, so a stale count does no harm.
inline Bytes takeBytes(void*& p, size_t n) {
    Bytes out;
    if (p) out.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
    freePointer(0, p);
    p = nullptr;
    return out;
}

// Big-endian and little-endian rows of one 32-bit integer each, as the fetches write them.
inline Bytes intRows(std::initializer_list<int32_t> values, bool littleEndian) {
    Bytes out;
    for (int32_t v : values) {
        out.push_back('I');
        for (int i = 0; i < 4; ++i) {
            // For the value 1 the big-endian shifts are 24, 16, 8, 0, giving 0 0 0 1; the
            // little-endian ones are 0, 8, 16, 24, giving 1 0 0 0.
            int shift = littleEndian ? 8 * i : 8 * (3 - i);
            out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> shift));
        }
        out.push_back('Z');
    }
    return out;
}

// Both ends are included: intValues(1, 3) makes three rows of one column.
inline std::vector<std::vector<sqlaccess::Value>> intValues(int from, int to) {
    std::vector<std::vector<sqlaccess::Value>> rows;
    for (int i = from; i <= to; ++i) rows.push_back({sqlaccess::Value(int32_t{i})});
    return rows;
}

class Handles : public ::testing::Test {
protected:
    void SetUp() override {
        testing::installTestDriver();
        script().reset();
    }
    void TearDown() override {
        // Tests may have closed some of these handles already; the null error slot lets such a
        // repeated close pass quietly.
        for (uint64_t h : m_open) closeConnection(0, h, nullptr);
    }

    uint64_t connect() {
        char* error = nullptr;
        uint64_t handle = 0;
        createConnection(0, "20.0.13", R"({"host":"127.0.0.1"})", &error, &handle);
        EXPECT_EQ(error, nullptr) << take(error);
        if (!g_firstConnHandle) g_firstConnHandle = handle;
        m_open.push_back(handle);
        return handle;
    }

    // The default bind, a lone 'Z', is a batch without rows. Rows handles are not tracked here,
    // because closing their connection in TearDown() closes them too.
    uint64_t query(uint64_t conn, const char* text = "SELECT 1", Bytes bind = {'Z'}) {
        char* error = nullptr;
        uint64_t rows = 0;
        createRows(0, conn, text, bind.size(), bind.data(), &error, &rows, false);
        EXPECT_EQ(error, nullptr) << take(error);
        if (!g_firstRowsHandle) g_firstRowsHandle = rows;
        return rows;
    }

    std::vector<uint64_t> m_open;
};

}  // namespace vellamar::capi::handles_testing
