// The credential that a key-exchange or token mechanism context records when it is acquired.
#pragma once

#include <cstdint>
#include <string>

namespace vellamar::security {

struct vlamCred {
    std::string principalName;
    uint32_t lifeTime = 0;
    int64_t credUsage = 0;
};

// Credential usages of the generic security service API.
namespace credusage {
inline constexpr int64_t kBoth = 0;
inline constexpr int64_t kInitiate = 1;
inline constexpr int64_t kAccept = 2;
}  // namespace credusage

}  // namespace vellamar::security
