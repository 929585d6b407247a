/*
 * Carries GSS-API calls from the KRB5 mechanism to a library opened at run time. A call passes
 * through three layers: a typed function takes the C pointers out of the handle records, a C
 * wrapper checks that its function was found, and the library's own function does the work. The
 * function pointers are shared by the whole process and must be filled before a call can succeed.
 * The New functions build the C records on the heap, and each Release gives memory back to the
 * allocator it came from.
 */
#include "security/mechanisms/gss_binding.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "common/format.hpp"

// An 8-byte length or count and an 8-byte pointer make 16. A build that lays the records out
// differently stops here instead of handing the library records it would misread.
static_assert(sizeof(vxgss_buffer_desc) == 16);
static_assert(sizeof(vxgss_OID_set_desc) == 16);
#if defined(__APPLE__)
// Packing to 2 bytes leaves no gap after the 4-byte length, so the pointer starts at 4 and the
// record ends at 4 + 8 = 12.
static_assert(sizeof(vxgss_OID_desc) == 12 && offsetof(vxgss_OID_desc, elements) == 4);
#else
// With natural alignment 4 bytes of padding follow the length, so the pointer starts at 8 and the
// record takes 16.
static_assert(sizeof(vxgss_OID_desc) == 16 && offsetof(vxgss_OID_desc, elements) == 8);
#endif

extern "C" {

// The header's extern declarations give these constants external linkage; a const defined at this
// scope without one would be local to this unit.
const uint64_t vxgss_OID_size = sizeof(vxgss_OID_desc);
const uint64_t vxgss_buffer_size = sizeof(vxgss_buffer_desc);
const uint64_t vxgss_OID_set_size = sizeof(vxgss_OID_set_desc);
// GSS-API keeps routine errors in bits 16 to 23 of the major status, so this is routine error 16:
// 16 << 16 = 0x100000.
const OM_uint32 VXGSS_GSS_S_UNAVAILABLE = 0x100000;
const OM_uint32 VXGSS_ERR_FTN_NOT_AVAIL_FOR_MECH = 0xE1000067;

// Written once under the KRB5 load lock before the loaded flag is set, read-only afterwards.
static vxgss_acquire_cred_t fp_gss_acquire_cred = nullptr;
static vxgss_release_cred_t fp_gss_release_cred = nullptr;
static vxgss_import_name_t fp_gss_import_name = nullptr;
static vxgss_release_name_t fp_gss_release_name = nullptr;
static vxgss_wrap_t fp_gss_wrap = nullptr;
static vxgss_unwrap_t fp_gss_unwrap = nullptr;
static vxgss_init_sec_context_t fp_gss_init_sec_context = nullptr;
static vxgss_delete_sec_context_t fp_gss_delete_sec_context = nullptr;
static vxgss_release_buffer_t fp_gss_release_buffer = nullptr;

#define VXGSS_LOOK_UP(handle, type, name) reinterpret_cast<type>(dlsym(handle, name))

// Looks up each function on its own and reports nothing: a name the handle lacks leaves a null
// pointer, which shows only when its wrapper is called. The handle must stay open as long as the
// wrappers are in use, since the pointers lead into the library's code. A second call overwrites
// all of them.
void initialize_function_pointers(void* libHandle) {
    fp_gss_acquire_cred = VXGSS_LOOK_UP(libHandle, vxgss_acquire_cred_t, "gss_acquire_cred");
    fp_gss_release_cred = VXGSS_LOOK_UP(libHandle, vxgss_release_cred_t, "gss_release_cred");
    fp_gss_import_name = VXGSS_LOOK_UP(libHandle, vxgss_import_name_t, "gss_import_name");
    fp_gss_release_name = VXGSS_LOOK_UP(libHandle, vxgss_release_name_t, "gss_release_name");
    fp_gss_wrap = VXGSS_LOOK_UP(libHandle, vxgss_wrap_t, "gss_wrap");
    fp_gss_unwrap = VXGSS_LOOK_UP(libHandle, vxgss_unwrap_t, "gss_unwrap");
    fp_gss_init_sec_context = VXGSS_LOOK_UP(libHandle, vxgss_init_sec_context_t, "gss_init_sec_context");
    fp_gss_delete_sec_context = VXGSS_LOOK_UP(libHandle, vxgss_delete_sec_context_t, "gss_delete_sec_context");
    fp_gss_release_buffer = VXGSS_LOOK_UP(libHandle, vxgss_release_buffer_t, "gss_release_buffer");
}

// The common answer for a function that was not found. Output parameters other than the minor
// status stay untouched, so callers must start their handles at null and go by the major status.
static OM_uint32 unavailable(OM_uint32* minor_status) {
    if (minor_status) *minor_status = VXGSS_ERR_FTN_NOT_AVAIL_FOR_MECH;
    return VXGSS_GSS_S_UNAVAILABLE;
}

OM_uint32 vxgss_acquire_cred_wrapper(OM_uint32* minor_status, vxgss_name_t desired_name, OM_uint32 time_req,
                                     vxgss_OID_set desired_mechs, vxgss_cred_usage_t cred_usage,
                                     vxgss_cred_id_t* output_cred_handle, vxgss_OID_set* actual_mechs,
                                     OM_uint32* time_rec) {
    if (!fp_gss_acquire_cred) return unavailable(minor_status);
    return fp_gss_acquire_cred(minor_status, desired_name, time_req, desired_mechs, cred_usage, output_cred_handle,
                               actual_mechs, time_rec);
}

OM_uint32 vxgss_release_cred_wrapper(OM_uint32* minor_status, vxgss_cred_id_t* cred_handle) {
    if (!fp_gss_release_cred) return unavailable(minor_status);
    return fp_gss_release_cred(minor_status, cred_handle);
}

OM_uint32 vxgss_import_name_wrapper(OM_uint32* minor_status, vxgss_buffer_t input_name_buffer, vxgss_OID input_name_type,
                                    vxgss_name_t* output_name) {
    if (!fp_gss_import_name) return unavailable(minor_status);
    return fp_gss_import_name(minor_status, input_name_buffer, input_name_type, output_name);
}

OM_uint32 vxgss_release_name_wrapper(OM_uint32* minor_status, vxgss_name_t* name) {
    if (!fp_gss_release_name) return unavailable(minor_status);
    return fp_gss_release_name(minor_status, name);
}

OM_uint32 vxgss_wrap_wrapper(OM_uint32* minor_status, vxgss_ctx_id_t context_handle, int conf_req_flag,
                             vxgss_qop_t qop_req, vxgss_buffer_t input_message_buffer, int* conf_state,
                             vxgss_buffer_t output_message_buffer) {
    if (!fp_gss_wrap) return unavailable(minor_status);
    return fp_gss_wrap(minor_status, context_handle, conf_req_flag, qop_req, input_message_buffer, conf_state,
                       output_message_buffer);
}

OM_uint32 vxgss_unwrap_wrapper(OM_uint32* minor_status, vxgss_ctx_id_t context_handle,
                               vxgss_buffer_t input_message_buffer, vxgss_buffer_t output_message_buffer,
                               int* conf_state, vxgss_qop_t* qop_state) {
    if (!fp_gss_unwrap) return unavailable(minor_status);
    return fp_gss_unwrap(minor_status, context_handle, input_message_buffer, output_message_buffer, conf_state,
                         qop_state);
}

OM_uint32 vxgss_delete_sec_context_wrapper(OM_uint32* minor_status, vxgss_ctx_id_t* context_handle,
                                           vxgss_buffer_t output_token) {
    // When the function is missing the context handle keeps its value, as nothing was deleted.
    if (!fp_gss_delete_sec_context) return unavailable(minor_status);
    return fp_gss_delete_sec_context(minor_status, context_handle, output_token);
}

OM_uint32 vxgss_release_buffer_wrapper(OM_uint32* minor_status, vxgss_buffer_t buffer) {
    if (!fp_gss_release_buffer) return unavailable(minor_status);
    return fp_gss_release_buffer(minor_status, buffer);
}

OM_uint32 vxgss_init_sec_context_wrapper(OM_uint32* minor_status, vxgss_cred_id_t initiator_cred_handle,
                                         vxgss_ctx_id_t* context_handle, vxgss_name_t target_name, vxgss_OID mech_type,
                                         OM_uint32 req_flags, OM_uint32 time_req,
                                         vxgss_channel_bindings_t input_chan_bindings, vxgss_buffer_t input_token,
                                         vxgss_OID* actual_mech_type, vxgss_buffer_t output_token,
                                         OM_uint32* ret_flags, OM_uint32* time_rec) {
    if (!fp_gss_init_sec_context) return unavailable(minor_status);
    return fp_gss_init_sec_context(minor_status, initiator_cred_handle, context_handle, target_name, mech_type,
                                   req_flags, time_req, input_chan_bindings, input_token, actual_mech_type,
                                   output_token, ret_flags, time_rec);
}

// Stores the pointer without copying, so the record takes over `p`, which must come from malloc
// because the helper below passes it to free. Earlier content is not freed here.
void helper_vxgss_OID_desc_set_elements(vxgss_OID oid, OM_uint32 l, void* p) {
    oid->length = l;
    oid->elements = p;
}

// Frees the content only; the record itself stays with the caller. The null makes a repeated call
// harmless.
void helper_vxgss_OID_desc_free_elements(vxgss_OID oid) {
    std::free(oid->elements);
    oid->elements = nullptr;
}

}  // extern "C"

namespace vellamar::security {

namespace {

// A C copy of `data`; null for an empty span or an exhausted allocator.
void* cCopy(std::span<const uint8_t> data) {
    // Null has two meanings here, so callers rule out empty input first and can then read null as
    // a failed allocation.
    if (data.empty()) return nullptr;
    void* p = std::malloc(data.size());
    if (p) std::memcpy(p, data.data(), data.size());
    return p;
}

// Zeroed memory matters: a record whose content was never set has null pointers and zero lengths,
// which is what the Release methods test.
template <typename T>
T* cZeroed(uint64_t size) {
    return static_cast<T*>(std::calloc(1, size));
}

}  // namespace

// Printed as an integer because the form of %p differs between platforms; a null handle reads 0x0.
std::string handleText(std::string_view field, const void* handle) {
    return formatText("&{%s:0x%x}", field, reinterpret_cast<uintptr_t>(handle));
}

// The content goes before the record, because the record holds the only pointer to it. Nulling the
// member lets the destructor run after an explicit Release without freeing twice.
void vxgssOID::Release() {
    if (!C_vxgss_OID) return;
    helper_vxgss_OID_desc_free_elements(C_vxgss_OID);
    std::free(C_vxgss_OID);
    C_vxgss_OID = nullptr;
}

vxgssOID NewVxgssOID(std::span<const uint8_t> data) {
    vxgssOID out;
    // An empty OID is no failure: the C pointer stays null and ok() stays true, so the library
    // receives a null OID.
    if (data.empty()) return out;
    auto* rec = cZeroed<vxgss_OID_desc>(vxgss_OID_size);
    void* content = cCopy(data);
    // Both allocations are tested together; free accepts null, so whichever one succeeded is given
    // back.
    if (!rec || !content) {
        std::free(rec);
        std::free(content);
        out.m_ok = false;
        return out;
    }
    // The record points at its own copy, so the caller's bytes may go away after the return. A
    // 9-byte OID gives length 9 and a 9-byte heap block.
    helper_vxgss_OID_desc_set_elements(rec, static_cast<OM_uint32>(data.size()), content);
    out.C_vxgss_OID = rec;
    return out;
}

// Makes an empty descriptor with a null value. An output buffer needs allocType 2, so that Release
// hands what the library put there back to the library.
vxgssBuffer NewVxgssBuffer(int allocType) {
    vxgssBuffer out;
    out.C_vxgss_buffer_t = cZeroed<vxgss_buffer_desc>(vxgss_buffer_size);
    out.m_ok = out.C_vxgss_buffer_t != nullptr;
    out.allocType = allocType;
    return out;
}

vxgssBuffer NewVxgssBufferFromBytes(std::span<const uint8_t> data) {
    vxgssBuffer out = NewVxgssBuffer(0);
    // Empty data still yields a descriptor, with length 0 and a null value, unlike the OID makers,
    // which leave the C pointer null.
    if (!out.m_ok || data.empty()) return out;
    void* copy = cCopy(data);
    if (!copy) {
        // The descriptor stays in `out` and its destructor frees it; the value is still null, so
        // nothing else is released.
        out.m_ok = false;
        return out;
    }
    out.C_vxgss_buffer_t->length = data.size();
    out.C_vxgss_buffer_t->value = copy;
    out.allocType = 1;
    return out;
}

void vxgssBuffer::Release() {
    if (!C_vxgss_buffer_t) return;
    if (C_vxgss_buffer_t->value) {
        // Memory the library allocated must return through its own gss_release_buffer, as it may
        // not come from this program's malloc.
        if (allocType == 2) {
            OM_uint32 minor = 0;
            vxgss_release_buffer_wrapper(&minor, C_vxgss_buffer_t);
        } else {
            std::free(C_vxgss_buffer_t->value);
        }
    }
    // The descriptor was made here for each allocType, so it is freed here even when the library
    // owned the value.
    std::free(C_vxgss_buffer_t);
    C_vxgss_buffer_t = nullptr;
}

// Copies the content out, so the result outlives Release. A missing record, a zero length or a
// null value gives empty bytes.
Bytes vxgssBuffer::bytes() const {
    if (!C_vxgss_buffer_t || C_vxgss_buffer_t->length == 0 || !C_vxgss_buffer_t->value) return {};
    const auto* p = static_cast<const uint8_t*>(C_vxgss_buffer_t->value);
    return Bytes(p, p + C_vxgss_buffer_t->length);
}

// Frees from the inside out: OID content, member record, set. It handles one member only, which
// matches the count of 1 that NewVxgssOIDSet sets.
void vxgssOIDSet::Release() {
    if (!C_vxgss_OID_set) return;
    if (C_vxgss_OID_set->elements) {
        helper_vxgss_OID_desc_free_elements(C_vxgss_OID_set->elements);
        std::free(C_vxgss_OID_set->elements);
    }
    std::free(C_vxgss_OID_set);
    C_vxgss_OID_set = nullptr;
}

// Builds a set of exactly one OID from three allocations, kept all together or not at all. An
// empty OID gives a null set with ok() still true.
vxgssOIDSet NewVxgssOIDSet(std::span<const uint8_t> oid) {
    vxgssOIDSet out;
    if (oid.empty()) return out;
    auto* set = cZeroed<vxgss_OID_set_desc>(vxgss_OID_set_size);
    auto* member = cZeroed<vxgss_OID_desc>(vxgss_OID_size);
    void* content = cCopy(oid);
    if (!set || !member || !content) {
        std::free(set);
        std::free(member);
        std::free(content);
        out.m_ok = false;
        return out;
    }
    helper_vxgss_OID_desc_set_elements(member, static_cast<OM_uint32>(oid.size()), content);
    set->count = 1;
    set->elements = member;
    out.C_vxgss_OID_set = set;
    return out;
}

void vxgssName::Release() {
    if (!C_vxgss_name_t) return;
    OM_uint32 minor = 0;
    // The name belongs to the library, so the library frees it. Its status is ignored and the
    // member is nulled anyway, which keeps a later Release from passing the same handle again.
    vxgss_release_name_wrapper(&minor, &C_vxgss_name_t);
    C_vxgss_name_t = nullptr;
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, const vxgssName& name, OM_uint32 timeReq, const vxgssOIDSet& mechs,
                           vxgssCredId& cred, OM_uint32* timeRec) {
    // The list of mechanisms actually granted is not asked for, hence the null; otherwise the
    // caller would have a library-made set to release.
    return vxgss_acquire_cred_wrapper(minor, name.C_vxgss_name_t, timeReq, mechs.C_vxgss_OID_set, 1,
                                      &cred.C_vxgss_cred_id_t, nullptr, timeRec);
}

OM_uint32 gss_release_cred(OM_uint32* minor, vxgssCredId& cred) {
    // Passes the handle's address, since the library resets it to null once the credential is
    // released.
    return vxgss_release_cred_wrapper(minor, &cred.C_vxgss_cred_id_t);
}

OM_uint32 gss_import_name(OM_uint32* minor, const vxgssBuffer& nameText, const vxgssOID& nameType, vxgssName& name) {
    return vxgss_import_name_wrapper(minor, nameText.C_vxgss_buffer_t, nameType.C_vxgss_OID, &name.C_vxgss_name_t);
}

// One step of the token exchange. `ctx` goes by address: it is null on the first step, the library
// fills it in, and later steps must pass the same record. A null `cred` asks for the default
// credential. No channel bindings are sent, and the actual mechanism is not asked for.
OM_uint32 gss_init_sec_context(OM_uint32* minor, const vxgssCredId* cred, vxgssCtxId& ctx, const vxgssName& target,
                               const vxgssOID& mech, OM_uint32 reqFlags, OM_uint32 timeReq, const vxgssBuffer& input,
                               vxgssBuffer& output, OM_uint32* retFlags, OM_uint32* timeRec) {
    return vxgss_init_sec_context_wrapper(minor, cred ? cred->C_vxgss_cred_id_t : nullptr, &ctx.C_vxgss_ctx_id_t,
                                          target.C_vxgss_name_t, mech.C_vxgss_OID, reqFlags, timeReq, nullptr,
                                          input.C_vxgss_buffer_t, nullptr, output.C_vxgss_buffer_t, retFlags, timeRec);
}

// The library allocates the content of `output`, so that buffer should come from
// NewVxgssBuffer(2). `confState` tells whether the message was really encrypted, which may differ
// from `confReq`.
OM_uint32 gss_wrap(OM_uint32* minor, const vxgssCtxId& ctx, int confReq, vxgss_qop_t qop, const vxgssBuffer& input,
                   int* confState, vxgssBuffer& output) {
    return vxgss_wrap_wrapper(minor, ctx.C_vxgss_ctx_id_t, confReq, qop, input.C_vxgss_buffer_t, confState,
                              output.C_vxgss_buffer_t);
}

// As with gss_wrap, the library fills `output`. The quality of protection the sender used is not
// asked for, hence the null.
OM_uint32 gss_unwrap(OM_uint32* minor, const vxgssCtxId& ctx, const vxgssBuffer& input, vxgssBuffer& output,
                     int* confState) {
    return vxgss_unwrap_wrapper(minor, ctx.C_vxgss_ctx_id_t, input.C_vxgss_buffer_t, output.C_vxgss_buffer_t, confState,
                                nullptr);
}

OM_uint32 gss_delete_sec_context(OM_uint32* minor, vxgssCtxId& ctx) {
    // The null output token means no deletion token is made for the peer; the handle goes by
    // address so the library can reset it.
    return vxgss_delete_sec_context_wrapper(minor, &ctx.C_vxgss_ctx_id_t, nullptr);
}

}  // namespace vellamar::security
