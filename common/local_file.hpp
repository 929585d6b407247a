// Reading a whole local file named by the host, without exceptions.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace vellamar {

// A file larger than this is refused rather than read into memory.
inline constexpr size_t kMaxLocalFileBytes = size_t{256} << 20;

// The contents of the regular file at `path`. A folder, a FIFO or a device, a file that cannot be
// opened or read, and one larger than `limit` fail with the system's reason, e.g.
// "read /etc: Is a directory" or "open /root/x: Permission denied". Never blocks on a FIFO.
Result<std::string> readLocalFile(const std::string& path, size_t limit = kMaxLocalFileBytes);

}  // namespace vellamar
