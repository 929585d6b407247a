// What the request and result operations share with the connection-handle operations.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace vellamar::capi {

// "%v is not a valid connection pool handle".
Error unknownConnHandle(uint64_t connHandle);
// A request context and its cancel function as DEBUG lines name them.
std::string contextText(uint64_t number);
std::string cancelText(uint64_t number);

}  // namespace vellamar::capi
