// Whether this build compares sixteen bytes at once with SSE2. The few scans that do are written
// twice, with SSE2 and with plain words; both ways are compiled on every processor (the word way
// is the one an ARM64 build runs), so that an x86-64 build can check that the two agree.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellamar::driver {

#if defined(__SSE2__)
inline constexpr bool kSse2 = true;
#else
inline constexpr bool kSse2 = false;
#endif

}  // namespace vellamar::driver
