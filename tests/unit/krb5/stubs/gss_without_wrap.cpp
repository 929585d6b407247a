// A Kerberos library that offers every function the driver looks up except gss_wrap: each one
// forwards to the system's library, so context establishment works while protection cannot.
#include <dlfcn.h>

#include <cstdint>

namespace {

// Opened on the first forwarded call and kept for the life of the process. RTLD_LOCAL keeps the
// real library's symbols, gss_wrap among them, out of the global scope.
void* real() {
    static void* handle = dlopen(VELLAMAR_REAL_GSSAPI, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// Searches the real library's handle, not the global scope, so a stub reaches the real function of
// the same name and not itself. F must match the real signature, since the cast checks nothing.
template <typename F>
F forward(const char* name) {
    return reinterpret_cast<F>(dlsym(real(), name));
}

}  // namespace

// C linkage leaves the names unmangled for lookup by dlsym, and default visibility exports them
// even from a build that hides symbols.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

using u32 = uint32_t;
using P = void*;

// Handles, names and buffers travel as untyped pointers, which is enough because no stub looks
// inside them.
STUB_EXPORT u32 gss_acquire_cred(u32* m, P name, u32 t, P mechs, int usage, P* cred, P* actual, u32* rec) {
    return forward<u32 (*)(u32*, P, u32, P, int, P*, P*, u32*)>("gss_acquire_cred")(m, name, t, mechs, usage, cred,
                                                                                     actual, rec);
}
STUB_EXPORT u32 gss_release_cred(u32* m, P* cred) { return forward<u32 (*)(u32*, P*)>("gss_release_cred")(m, cred); }
STUB_EXPORT u32 gss_import_name(u32* m, P buf, P type, P* name) {
    return forward<u32 (*)(u32*, P, P, P*)>("gss_import_name")(m, buf, type, name);
}
STUB_EXPORT u32 gss_release_name(u32* m, P* name) { return forward<u32 (*)(u32*, P*)>("gss_release_name")(m, name); }
STUB_EXPORT u32 gss_unwrap(u32* m, P ctx, P in, P out, int* conf, u32* qop) {
    return forward<u32 (*)(u32*, P, P, P, int*, u32*)>("gss_unwrap")(m, ctx, in, out, conf, qop);
}
STUB_EXPORT u32 gss_init_sec_context(u32* m, P cred, P* ctx, P target, P mech, u32 flags, u32 t, P cb, P in,
                                     P* actual, P out, u32* retFlags, u32* rec) {
    return forward<u32 (*)(u32*, P, P*, P, P, u32, u32, P, P, P*, P, u32*, u32*)>("gss_init_sec_context")(
        m, cred, ctx, target, mech, flags, t, cb, in, actual, out, retFlags, rec);
}
STUB_EXPORT u32 gss_delete_sec_context(u32* m, P* ctx, P out) {
    return forward<u32 (*)(u32*, P*, P)>("gss_delete_sec_context")(m, ctx, out);
}
STUB_EXPORT u32 gss_release_buffer(u32* m, P buf) { return forward<u32 (*)(u32*, P)>("gss_release_buffer")(m, buf); }
