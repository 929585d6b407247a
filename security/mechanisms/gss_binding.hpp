// The security layer's only contact with the Kerberos GSS-API library.
//
// The library is never linked: the KRB5 mechanism opens it at run time and hands the handle to
// `initialize_function_pointers`. Until then, and for every function the handle lacks, the
// wrappers answer GSS_S_UNAVAILABLE instead of calling through a null pointer, so a missing or
// partial library fails a logon cleanly rather than the process.
//
// The C records below repeat the platform's layout of the GSS-API records; only the two helpers
// in the glue touch the content pointer of an OID record, whose offset differs between builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/bytes.hpp"

extern "C" {

typedef uint32_t OM_uint32;
typedef void* vxgss_name_t;
typedef void* vxgss_cred_id_t;
typedef void* vxgss_ctx_id_t;
typedef OM_uint32 vxgss_qop_t;
typedef int vxgss_cred_usage_t;
typedef void* vxgss_channel_bindings_t;

#if defined(__APPLE__)
#pragma pack(push, 2)
#endif
typedef struct vxgss_OID_desc_struct {
    OM_uint32 length;
    void* elements;
} vxgss_OID_desc, *vxgss_OID;
#if defined(__APPLE__)
#pragma pack(pop)
#endif

typedef struct vxgss_buffer_desc_struct {
    uint64_t length;
    void* value;
} vxgss_buffer_desc, *vxgss_buffer_t;

typedef struct vxgss_OID_set_desc_struct {
    uint64_t count;
    vxgss_OID elements;
} vxgss_OID_set_desc, *vxgss_OID_set;

typedef OM_uint32 (*vxgss_acquire_cred_t)(OM_uint32*, vxgss_name_t, OM_uint32, vxgss_OID_set, vxgss_cred_usage_t,
                                          vxgss_cred_id_t*, vxgss_OID_set*, OM_uint32*);
typedef OM_uint32 (*vxgss_release_cred_t)(OM_uint32*, vxgss_cred_id_t*);
typedef OM_uint32 (*vxgss_import_name_t)(OM_uint32*, vxgss_buffer_t, vxgss_OID, vxgss_name_t*);
typedef OM_uint32 (*vxgss_release_name_t)(OM_uint32*, vxgss_name_t*);
typedef OM_uint32 (*vxgss_wrap_t)(OM_uint32*, vxgss_ctx_id_t, int, vxgss_qop_t, vxgss_buffer_t, int*, vxgss_buffer_t);
typedef OM_uint32 (*vxgss_unwrap_t)(OM_uint32*, vxgss_ctx_id_t, vxgss_buffer_t, vxgss_buffer_t, int*, vxgss_qop_t*);
typedef OM_uint32 (*vxgss_delete_sec_context_t)(OM_uint32*, vxgss_ctx_id_t*, vxgss_buffer_t);
typedef OM_uint32 (*vxgss_release_buffer_t)(OM_uint32*, vxgss_buffer_t);
typedef OM_uint32 (*vxgss_init_sec_context_t)(OM_uint32*, vxgss_cred_id_t, vxgss_ctx_id_t*, vxgss_name_t, vxgss_OID,
                                              OM_uint32, OM_uint32, vxgss_channel_bindings_t, vxgss_buffer_t,
                                              vxgss_OID*, vxgss_buffer_t, OM_uint32*, OM_uint32*);

extern const uint64_t vxgss_OID_size;
extern const uint64_t vxgss_buffer_size;
extern const uint64_t vxgss_OID_set_size;
extern const OM_uint32 VXGSS_GSS_S_UNAVAILABLE;
extern const OM_uint32 VXGSS_ERR_FTN_NOT_AVAIL_FOR_MECH;

void initialize_function_pointers(void* libHandle);

OM_uint32 vxgss_acquire_cred_wrapper(OM_uint32* minor_status, vxgss_name_t desired_name, OM_uint32 time_req,
                                     vxgss_OID_set desired_mechs, vxgss_cred_usage_t cred_usage,
                                     vxgss_cred_id_t* output_cred_handle, vxgss_OID_set* actual_mechs,
                                     OM_uint32* time_rec);
OM_uint32 vxgss_release_cred_wrapper(OM_uint32* minor_status, vxgss_cred_id_t* cred_handle);
OM_uint32 vxgss_import_name_wrapper(OM_uint32* minor_status, vxgss_buffer_t input_name_buffer, vxgss_OID input_name_type,
                                    vxgss_name_t* output_name);
OM_uint32 vxgss_release_name_wrapper(OM_uint32* minor_status, vxgss_name_t* name);
OM_uint32 vxgss_wrap_wrapper(OM_uint32* minor_status, vxgss_ctx_id_t context_handle, int conf_req_flag,
                             vxgss_qop_t qop_req, vxgss_buffer_t input_message_buffer, int* conf_state,
                             vxgss_buffer_t output_message_buffer);
OM_uint32 vxgss_unwrap_wrapper(OM_uint32* minor_status, vxgss_ctx_id_t context_handle,
                               vxgss_buffer_t input_message_buffer, vxgss_buffer_t output_message_buffer,
                               int* conf_state, vxgss_qop_t* qop_state);
OM_uint32 vxgss_delete_sec_context_wrapper(OM_uint32* minor_status, vxgss_ctx_id_t* context_handle,
                                           vxgss_buffer_t output_token);
OM_uint32 vxgss_release_buffer_wrapper(OM_uint32* minor_status, vxgss_buffer_t buffer);
OM_uint32 vxgss_init_sec_context_wrapper(OM_uint32* minor_status, vxgss_cred_id_t initiator_cred_handle,
                                         vxgss_ctx_id_t* context_handle, vxgss_name_t target_name, vxgss_OID mech_type,
                                         OM_uint32 req_flags, OM_uint32 time_req,
                                         vxgss_channel_bindings_t input_chan_bindings, vxgss_buffer_t input_token,
                                         vxgss_OID* actual_mech_type, vxgss_buffer_t output_token,
                                         OM_uint32* ret_flags, OM_uint32* time_rec);

void helper_vxgss_OID_desc_set_elements(vxgss_OID oid, OM_uint32 l, void* p);
void helper_vxgss_OID_desc_free_elements(vxgss_OID oid);

}  // extern "C"

namespace vellamar::security {

// Handle records. Each owns at most one C record or library handle; the records made within one
// mechanism operation release themselves when it ends, whichever way it ends. `ok()` is false
// when the C allocator failed, and such a record must not reach the library.

class vxgssOID {
public:
    vxgssOID() = default;
    ~vxgssOID() { Release(); }
    vxgssOID(const vxgssOID&) = delete;
    vxgssOID& operator=(const vxgssOID&) = delete;
    vxgssOID(vxgssOID&& o) noexcept : C_vxgss_OID(o.C_vxgss_OID), m_ok(o.m_ok) { o.C_vxgss_OID = nullptr; }

    void Release();
    bool ok() const { return m_ok; }

    vxgss_OID C_vxgss_OID = nullptr;

private:
    friend vxgssOID NewVxgssOID(std::span<const uint8_t> data);
    bool m_ok = true;
};

class vxgssBuffer {
public:
    vxgssBuffer() = default;
    ~vxgssBuffer() { Release(); }
    vxgssBuffer(const vxgssBuffer&) = delete;
    vxgssBuffer& operator=(const vxgssBuffer&) = delete;
    vxgssBuffer(vxgssBuffer&& o) noexcept : allocType(o.allocType), C_vxgss_buffer_t(o.C_vxgss_buffer_t), m_ok(o.m_ok) {
        o.C_vxgss_buffer_t = nullptr;
    }

    void Release();
    Bytes bytes() const;
    bool ok() const { return m_ok; }

    // 0 nothing allocated, 1 `value` allocated here, 2 `value` filled by the library.
    int allocType = 0;
    vxgss_buffer_t C_vxgss_buffer_t = nullptr;

private:
    friend vxgssBuffer NewVxgssBuffer(int allocType);
    friend vxgssBuffer NewVxgssBufferFromBytes(std::span<const uint8_t> data);
    bool m_ok = true;
};

class vxgssOIDSet {
public:
    vxgssOIDSet() = default;
    ~vxgssOIDSet() { Release(); }
    vxgssOIDSet(const vxgssOIDSet&) = delete;
    vxgssOIDSet& operator=(const vxgssOIDSet&) = delete;
    vxgssOIDSet(vxgssOIDSet&& o) noexcept : C_vxgss_OID_set(o.C_vxgss_OID_set), m_ok(o.m_ok) { o.C_vxgss_OID_set = nullptr; }

    void Release();
    bool ok() const { return m_ok; }

    vxgss_OID_set C_vxgss_OID_set = nullptr;

private:
    friend vxgssOIDSet NewVxgssOIDSet(std::span<const uint8_t> oid);
    bool m_ok = true;
};

class vxgssName {
public:
    vxgssName() = default;
    ~vxgssName() { Release(); }
    vxgssName(const vxgssName&) = delete;
    vxgssName& operator=(const vxgssName&) = delete;

    void Release();

    vxgss_name_t C_vxgss_name_t = nullptr;
};

// Credential and context handles live in the mechanism context and are released there, through
// gss_release_cred and gss_delete_sec_context, never by a destructor.
struct vxgssCredId {
    vxgss_cred_id_t C_vxgss_cred_id_t = nullptr;
};

struct vxgssCtxId {
    vxgss_ctx_id_t C_vxgss_ctx_id_t = nullptr;
};

// "&{C_vxgss_cred_id_t:0x...}" as the release DEBUG lines print a handle record.
std::string handleText(std::string_view field, const void* handle);

vxgssOID NewVxgssOID(std::span<const uint8_t> data);
vxgssBuffer NewVxgssBuffer(int allocType);
vxgssBuffer NewVxgssBufferFromBytes(std::span<const uint8_t> data);
vxgssOIDSet NewVxgssOIDSet(std::span<const uint8_t> oid);

// Typed calls: the C pointers and handles out of the records, through the glue.
OM_uint32 gss_acquire_cred(OM_uint32* minor, const vxgssName& name, OM_uint32 timeReq, const vxgssOIDSet& mechs,
                           vxgssCredId& cred, OM_uint32* timeRec);
OM_uint32 gss_release_cred(OM_uint32* minor, vxgssCredId& cred);
OM_uint32 gss_import_name(OM_uint32* minor, const vxgssBuffer& nameText, const vxgssOID& nameType, vxgssName& name);
OM_uint32 gss_init_sec_context(OM_uint32* minor, const vxgssCredId* cred, vxgssCtxId& ctx, const vxgssName& target,
                               const vxgssOID& mech, OM_uint32 reqFlags, OM_uint32 timeReq, const vxgssBuffer& input,
                               vxgssBuffer& output, OM_uint32* retFlags, OM_uint32* timeRec);
OM_uint32 gss_wrap(OM_uint32* minor, const vxgssCtxId& ctx, int confReq, vxgss_qop_t qop, const vxgssBuffer& input,
                   int* confState, vxgssBuffer& output);
OM_uint32 gss_unwrap(OM_uint32* minor, const vxgssCtxId& ctx, const vxgssBuffer& input, vxgssBuffer& output,
                     int* confState);
OM_uint32 gss_delete_sec_context(OM_uint32* minor, vxgssCtxId& ctx);

}  // namespace vellamar::security
