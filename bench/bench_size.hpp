// Benchmark sizes: the full size measures, VELLAMAR_BENCH_ROWS shrinks it so that CI can run each
// program once as a smoke test in a few seconds.
#pragma once

#include <cstdint>
#include <cstdlib>

inline uint32_t benchRows(uint32_t full) {
    const char* text = std::getenv("VELLAMAR_BENCH_ROWS");
    if (text == nullptr || *text == '\0') return full;
    char* end = nullptr;
    const unsigned long long rows = std::strtoull(text, &end, 10);
    if (*end != '\0' || rows == 0 || rows > full) return full;
    return static_cast<uint32_t>(rows);
}
