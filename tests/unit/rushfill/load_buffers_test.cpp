// The storage that a large request reuses from the one before: the library's copy of a host's bind
// buffer of one row and the packed rows' large arrays. Storage comes back only once released, and a copy or
// array still in use never shares it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "capi/bind_batch.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar {
namespace {

Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

TEST(LoadBuffers, BindCopiesHoldTheHostBytesAndReuseOnlyReleasedStorage) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{3} << 20}) {
        const Bytes host = pattern(size, 3);
        const SharedBytes copy = capi::copyBindValues(host.data(), host.size());
        EXPECT_EQ(*copy, host) << size << " bytes";
    }

    const Bytes first = pattern(size_t{5} << 20, 11);
    const Bytes second = pattern(size_t{4} << 20, 29);
    SharedBytes a = capi::copyBindValues(first.data(), first.size());
    const uint8_t* storage = a->data();
    // While the first copy is in use, a second one has storage of its own.
    SharedBytes b = capi::copyBindValues(second.data(), second.size());
    EXPECT_NE(b->data(), storage);
    EXPECT_EQ(*a, first);
    EXPECT_EQ(*b, second);
    b.reset();
    a.reset();
    // The larger released buffer is the one kept, and a smaller copy reuses it.
    SharedBytes c = capi::copyBindValues(second.data(), second.size());
    EXPECT_EQ(c->data(), storage);
    EXPECT_EQ(*c, second);
    c.reset();

    // Copies of tens of megabytes into a kept buffer are made in parts, side by side: every byte
    // lands where it belongs, whichever part it is in, and whatever the kept buffer held before.
    const Bytes large = pattern(size_t{41} << 20, 5);
    SharedBytes d = capi::copyBindValues(large.data(), large.size());
    d.reset();
    for (size_t size : {(size_t{33} << 20) + 7, (size_t{17} << 20) + 3, size_t{41} << 20}) {
        const Bytes host = pattern(size, static_cast<uint8_t>(size));
        SharedBytes e = capi::copyBindValues(host.data(), host.size());
        EXPECT_TRUE(*e == host) << size << " bytes";
    }
}

TEST(LoadBuffers, LargeArraysComeBackOnlyWhenReleased) {
    constexpr size_t kBytes = size_t{9} << 20;
    auto* a = static_cast<uint8_t*>(driver::allocateLargeArray(kBytes));
    auto* b = static_cast<uint8_t*>(driver::allocateLargeArray(kBytes));
    EXPECT_NE(a, b);
    std::fill(a, a + kBytes, uint8_t{1});
    std::fill(b, b + kBytes, uint8_t{2});
    EXPECT_EQ(std::count(a, a + kBytes, uint8_t{1}), std::ptrdiff_t(kBytes));
    driver::deallocateLargeArray(a, kBytes);
    auto* c = static_cast<uint8_t*>(driver::allocateLargeArray(kBytes));
    EXPECT_EQ(c, a);
    // Released storage may come back emptied by the system; it is whole and writable either way.
    std::fill(c, c + kBytes, uint8_t{3});
    EXPECT_EQ(std::count(c, c + kBytes, uint8_t{3}), std::ptrdiff_t(kBytes));
    EXPECT_EQ(std::count(b, b + kBytes, uint8_t{2}), std::ptrdiff_t(kBytes));
    driver::deallocateLargeArray(b, kBytes);
    driver::deallocateLargeArray(c, kBytes);
}

TEST(LoadBuffers, PackedStoresOfOneShapeAfterAnotherKeepTheirValues) {
    // Two stores built one after the other, the second after the first is gone, and a third while
    // the second lives: each reads back what was put in it.
    auto build = [](uint32_t rows, uint32_t base) {
        driver::PackedStore store;
        store.reserve(rows, size_t{rows} * 2);
        for (uint32_t r = 0; r < rows; ++r) {
            store.beginRow();
            const uint8_t v[4] = {uint8_t(base >> 24), uint8_t(base >> 16), uint8_t((r + base) >> 8), uint8_t(r + base)};
            store.appendArena(496, 0, v);
            store.appendNull();
            store.endRow();
        }
        return store;
    };
    auto check = [](const driver::PackedStore& store, uint32_t rows, uint32_t base) {
        ASSERT_EQ(store.rowCount(), rows);
        for (uint32_t r = 0; r < rows; r += 9973) {
            const auto bytes = store.bytes(store.at(r, 0));
            ASSERT_EQ(bytes.size(), 4u);
            EXPECT_EQ(uint32_t(bytes[2] << 8 | bytes[3]), (r + base) & 0xFFFF) << "row " << r;
            EXPECT_FALSE(store.at(r, 1).present());
        }
    };
    constexpr uint32_t kRows = 600000;
    { check(build(kRows, 0), kRows, 0); }
    auto second = build(kRows, 7);
    auto third = build(kRows, 13);
    check(second, kRows, 7);
    check(third, kRows, 13);
}

}  // namespace
}  // namespace vellamar
