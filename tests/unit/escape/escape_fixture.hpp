// The fixture of the escape-function tests: a scan against a fake session, and what it made of
// the text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fake_session.hpp"

namespace vellamar::driver::testing {

class EscapeFunctions : public ::testing::Test {
protected:
    FakeEscapeSession session;
    RequestOptions options;

    std::string native(std::string_view text) {
        options = {};
        Status e = toNativeSQL(session, options, text);
        EXPECT_TRUE(e) << text << "\n" << (e ? "" : e.error().text());
        return options.m_sNativeSQL;
    }
    Status run(std::string_view text) {
        options = {};
        return toNativeSQL(session, options, text);
    }
    std::string failure(std::string_view text) {
        Status e = run(text);
        EXPECT_FALSE(e) << text << " gave " << options.m_sNativeSQL;
        return e ? "" : driverMessage(e.error());
    }
};

}  // namespace vellamar::driver::testing
