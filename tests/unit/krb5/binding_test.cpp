// Handle records of the library binding: record sizes and layout, ownership of C memory, and
// releases that are safe to repeat.
#include <gtest/gtest.h>

#include <cstddef>

#include "security/mechanisms/gss_binding.hpp"
#include "security/mechanisms/krb5.hpp"

namespace vellamar::security {
namespace {

// These records are handed to a C library, so their sizes and offsets must match its ABI. A buffer
// or set is an 8-byte count plus an 8-byte pointer, 16 in all. An OID has a 4-byte length: on
// Apple the pointer follows directly (4 + 8 = 12), elsewhere four bytes of padding move it to
// offset 8 and the size to 16.
TEST(GssBinding, RecordLayoutOfThisPlatform) {
    EXPECT_EQ(vxgss_buffer_size, 16u);
    EXPECT_EQ(vxgss_OID_set_size, 16u);
#if defined(__APPLE__)
    EXPECT_EQ(vxgss_OID_size, 12u);
    EXPECT_EQ(offsetof(vxgss_OID_desc, elements), 4u);
#else
    EXPECT_EQ(vxgss_OID_size, 16u);
    EXPECT_EQ(offsetof(vxgss_OID_desc, elements), 8u);
#endif
    EXPECT_EQ(VXGSS_GSS_S_UNAVAILABLE, 0x100000u);
    EXPECT_EQ(VXGSS_ERR_FTN_NOT_AVAIL_FOR_MECH, 0xE1000067u);
}

TEST(GssBinding, Buffers) {
    vxgssBuffer empty = NewVxgssBufferFromBytes({});
    ASSERT_TRUE(empty.ok());
    ASSERT_NE(empty.C_vxgss_buffer_t, nullptr);
    EXPECT_EQ(empty.C_vxgss_buffer_t->length, 0u);
    EXPECT_EQ(empty.C_vxgss_buffer_t->value, nullptr);
    EXPECT_EQ(empty.allocType, 0);
    EXPECT_TRUE(empty.bytes().empty());
    // The first release nulls the pointer, and that null is what makes the second one harmless.
    empty.Release();
    EXPECT_EQ(empty.C_vxgss_buffer_t, nullptr);
    empty.Release();

    const uint8_t data[] = {1, 2, 3};
    vxgssBuffer full = NewVxgssBufferFromBytes(data);
    EXPECT_EQ(full.allocType, 1);
    EXPECT_EQ(full.C_vxgss_buffer_t->length, 3u);
    // The buffer must own a copy: a pointer into the caller's array would dangle once that array
    // went away, and releasing it would free memory the binding never allocated.
    EXPECT_NE(full.C_vxgss_buffer_t->value, static_cast<const void*>(data));
    EXPECT_EQ(full.bytes(), Bytes({1, 2, 3}));

    // An output buffer the library left empty: no bytes, and its release calls nothing.
    vxgssBuffer out = NewVxgssBuffer(2);
    EXPECT_EQ(out.allocType, 2);
    EXPECT_TRUE(out.bytes().empty());
    out.Release();
    out.Release();
}

TEST(GssBinding, OidsAndSets) {
    vxgssOID none = NewVxgssOID({});
    EXPECT_EQ(none.C_vxgss_OID, nullptr);
    vxgssOID krb = NewVxgssOID(krb5Oid);
    ASSERT_NE(krb.C_vxgss_OID, nullptr);
    EXPECT_EQ(krb.C_vxgss_OID->length, 9u);
    // Compares the bytes themselves, since a matching length alone would not show that the OID was
    // copied intact.
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(krb.C_vxgss_OID->elements), static_cast<uint8_t*>(krb.C_vxgss_OID->elements) + 9),
              Bytes(krb5Oid.begin(), krb5Oid.end()));
    krb.Release();
    krb.Release();
    EXPECT_EQ(krb.C_vxgss_OID, nullptr);

    vxgssOIDSet set = NewVxgssOIDSet(krb5Oid);
    ASSERT_NE(set.C_vxgss_OID_set, nullptr);
    EXPECT_EQ(set.C_vxgss_OID_set->count, 1u);
    EXPECT_EQ(set.C_vxgss_OID_set->elements->length, 9u);
    set.Release();
    set.Release();
    // An empty OID gives a null set, not a set with a count of zero.
    EXPECT_EQ(NewVxgssOIDSet({}).C_vxgss_OID_set, nullptr);

    // A name that was never imported holds null, and its release must accept that.
    vxgssName name;
    name.Release();
    EXPECT_EQ(name.C_vxgss_name_t, nullptr);
}

TEST(GssBinding, HandleText) {
    EXPECT_EQ(handleText("C_vxgss_ctx_id_t", reinterpret_cast<void*>(0xabc0)), "&{C_vxgss_ctx_id_t:0xabc0}");
}

}  // namespace
}  // namespace vellamar::security
