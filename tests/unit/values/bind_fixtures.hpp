// What the bound-value tests share: a request without a connection whose deferred-LOB registry is
// a map of its own, and the driver message of an error text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "driver/values/forced_types.hpp"
#include "driver/values/opaque_value.hpp"

namespace vellamar::driver::testing_bind {

class FakeRequest : public BindRequest {
public:
    const ErrorOrigin* errorOrigin() const override { return nullptr; }
    bool hasTrace() const override { return false; }
    bool hasDebug() const override { return false; }
    std::string debugText() const override { return "request"; }
    bool sendSIP() const override { return sip; }
    const ForcedParameterTypes& forcedTypes() const override { return forced; }
    Result<int32_t> registerDeferredLob(SharedBytes bytes) override {
        lobs[++lastToken] = std::move(bytes);
        return lastToken;
    }

    bool sip = true;
    ForcedParameterTypes forced;
    std::map<int32_t, SharedBytes> lobs;
    int32_t lastToken = 0;
};

// The first line of the error's text after the driver's prefix.
inline std::string message(const Error& e) {
    std::string_view t = e.text();
    constexpr std::string_view kPrefix = "[Vellamar SQL Driver] ";
    if (size_t at = t.find(kPrefix); at != std::string_view::npos) t.remove_prefix(at + kPrefix.size());
    return std::string(t.substr(0, t.find('\n')));
}

inline sqlaccess::Value typed(VellamarValue v) { return makeTypedResultValue(std::move(v)); }

}  // namespace vellamar::driver::testing_bind
