// URLs in their usual parts, as connection parameters, proxies and the HTTP client read them.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar::driver {

// A parsed URL in the usual parts. `host` keeps the port and the brackets of an IPv6 literal.
struct ParsedURL {
    std::string scheme;  // lower case
    std::string opaque;
    bool hasUser = false;
    std::string username;
    bool hasPassword = false;
    std::string password;
    std::string host;
    std::string path;  // unescaped
    std::string rawQuery;
    bool forceQuery = false;
    std::string fragment;  // unescaped

    // The host without port and brackets, and the port text ("" when none).
    std::string hostname() const;
    std::string port() const;
    // The URL as text with any password masked: safe for logs and error texts.
    std::string redacted() const;
    std::string displayText() const { return redacted(); }
};

// Parses a URL (absolute or relative reference). The error text never repeats the URL.
Result<ParsedURL> parseURL(std::string_view raw);

}  // namespace vellamar::driver
