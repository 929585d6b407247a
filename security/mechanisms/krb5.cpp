/*
 * Performs a Kerberos logon through a GSS-API library that is loaded at run time. gsspConfigure
 * has to succeed first, since the gss_ calls go through pointers it binds. gsspAcquireCred then
 * fills gssCred and extraLogdata, and repeated gsspInitSecContext calls drive the library, put a
 * fixed header before each token and track progress in completionStatus. The gssInt functions talk
 * to the library and hand back its status with the failed call as cause; the class methods turn
 * that into the mechanism's own status. Wrapping and unwrapping work on the same gssCtx.
 */
#include "security/mechanisms/krb5.hpp"

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "security/core/logon_data.hpp"

namespace vellamar::security {

namespace {

// The load lock covers the check of the flag, the loader calls and the symbol look-up; the
// function pointers are only read once the flag is set.
std::mutex g_mutexGssConfigure;
// Stays false after a failed load, so a later gsspConfigure tries again; once true, the library is
// kept for the rest of the process.
bool g_bConfigured = false;

#if defined(__APPLE__)
constexpr const char* kDefaultLibraryPath = "/usr/lib/libgssapi_krb5.dylib";
#elif defined(__aarch64__)
constexpr const char* kDefaultLibraryPath = "";
#else
constexpr const char* kDefaultLibraryPath = "/usr/lib64/libgssapi_krb5.so";
#endif

// Bind every symbol at once and keep them out of the global scope, so the library cannot
// interpose on a host that carries its own Kerberos.
constexpr int kLoaderMode = RTLD_NOW | RTLD_LOCAL;

void* openLibrary(const char* path) {
    // An empty path is the process itself, as for a null one.
    return dlopen(path && *path ? path : nullptr, kLoaderMode);
}

VxgssStatus ok(uint32_t minor = 0) { return {major::kComplete, minor, std::nullopt}; }

// The library call that failed, as the cause of the mechanism's status.
Error libraryError(std::string_view call, OM_uint32 maj, OM_uint32 min) {
    return Error::fromText(formatText("%s failed. Major = 0x%x Minor = 0x%x", call, maj, min));
}

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char holds for bytes from 0x80 up on many platforms.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// cred is set once gss_acquire_cred has been called, whatever the outcome, and stays empty when an
// earlier step fails.
struct AcquireOutcome {
    VxgssStatus status;
    OM_uint32 timeRec = 0;
    std::optional<vxgssCredId> cred;
    std::string extraLogdata;
};

// Parses the logon text, imports a principal name if it names a user, and asks the library for a
// Kerberos credential. With empty text or no user, the import is skipped and the name is passed on
// as constructed, without a chosen principal.
AcquireOutcome gssIntAcquireCred(VxgssLogger& logger, std::string_view desiredName, OM_uint32 timeReq) {
    auto trace = vxgssTrace(logger, "gssIntAcquireCred");
    AcquireOutcome out;
    vxgssName name;
    ParsedLogData parsed;
    if (!desiredName.empty()) {
        parsed = vlamParseLogData(logger, desiredName, {"user", "profile"});
        if (parsed.status.Major != major::kComplete) {
            vxDebug(logger, "gssIntAcquireCred: vlamParseLogData failed");
            out.status = vxgssFail(major::kFailure, krb5::kMinorBadParameter, parsed.status.Err);
            return out;
        }
        if (logger.HasDebugLog()) {
            std::string props;
            for (const auto& [k, v] : parsed.mapExtra) props += formatText("%s=%s ", k, v);
            logger.DebugLog(formatText("gssIntAcquireCred: user=%s realm=%s properties=[%s]", parsed.userName,
                                     parsed.domain, props));
        }
    }
    if (!parsed.userName.empty()) {
        std::string principal = parsed.userName;
        if (!parsed.domain.empty()) principal += "@" + upper(parsed.domain);
        vxgssBuffer text = NewVxgssBufferFromBytes(asBytes(principal));
        vxgssOID nameType = NewVxgssOID(principalNameOid);
        if (!text.ok() || !nameType.ok()) {
            out.status = vxgssFail(major::kFailure, krb5::kMinorBadParameter);
            return out;
        }
        OM_uint32 minor = 0;
        OM_uint32 maj = gss_import_name(&minor, text, nameType, name);
        if (maj != major::kComplete) {
            vxDebug(logger, "gssIntAcquireCred: gss_import_name failed. Major = 0x%x Minor = 0x%x", maj, minor);
            // Keeps the library's own major and minor codes, unlike the argument failures around
            // it; gsspAcquireCred later replaces both and passes on only the cause.
            out.status = {maj, minor, libraryError("gss_import_name", maj, minor)};
            return out;
        }
    }
    // Restricts the request to Kerberos; otherwise the library would choose the mechanisms itself.
    vxgssOIDSet mechs = NewVxgssOIDSet(krb5Oid);
    if (!mechs.ok()) {
        out.status = vxgssFail(major::kFailure, krb5::kMinorBadParameter);
        return out;
    }
    vxgssCredId cred;
    OM_uint32 minor = 0;
    OM_uint32 maj = gss_acquire_cred(&minor, name, timeReq, mechs, cred, &out.timeRec);
    // Copied before the result is tested, so that the owner of the outcome gets whatever handle
    // the call left and can release it.
    out.cred = cred;
    if (maj != major::kComplete) {
        vxDebug(logger, "gssIntAcquireCred: gss_acquire_cred failed. Major = 0x%x Minor = 0x%x", maj, minor);
        out.status = {maj, minor, libraryError("gss_acquire_cred", maj, minor)};
        return out;
    }
    // Each pair is followed by a blank, the last one too: a=1 and b=2 give "a=1 b=2 ". This is the
    // text that sendLogonData later seals for the server.
    for (const auto& [k, v] : parsed.mapExtra) out.extraLogdata += k + "=" + v + " ";
    out.status = ok(parsed.status.Minor);
    return out;
}

struct StepOutcome {
    VxgssStatus status;
    Bytes output;
};

// One step of the context exchange. ctx is both input and output: the library creates the context
// in it on the first step and continues it on later ones, so the caller must pass the same object
// each time. A credential is required, so a context whose gsspAcquireCred was skipped or failed
// early ends here with kMinorBadParameter.
StepOutcome gssIntInitSecContext(VxgssLogger& logger, const std::optional<vxgssCredId>& cred,
                                 std::optional<vxgssCtxId>& ctx, std::string_view targetName, OM_uint32 reqFlags,
                                 OM_uint32 timeReq, std::span<const uint8_t> input) {
    auto trace = vxgssTrace(logger, "gssIntInitSecContext");
    if (!cred || !ctx) {
        vxDebug(logger, "gssIntInitSecContext: invalid credId or ctxId");
        return {vxgssFail(major::kFailure, krb5::kMinorBadParameter), {}};
    }
    vxgssOID mech = NewVxgssOID(krb5Oid);
    vxgssName target;
    vxgssBuffer in = NewVxgssBufferFromBytes(input);
    vxgssBuffer out = NewVxgssBuffer(2);
    if (!mech.ok() || !in.ok() || !out.ok()) return {vxgssFail(major::kFailure, krb5::kMinorBadParameter), {}};
    OM_uint32 minor = 0;
    if (!targetName.empty()) {
        vxgssBuffer text = NewVxgssBufferFromBytes(asBytes(targetName));
        vxgssOID nameType = NewVxgssOID(principalNameOid);
        if (!text.ok() || !nameType.ok()) return {vxgssFail(major::kFailure, krb5::kMinorBadParameter), {}};
        OM_uint32 maj = gss_import_name(&minor, text, nameType, target);
        if (maj != major::kComplete) {
            vxDebug(logger, "gssIntInitSecContext: gss_import_name failed. Major = 0x%x Minor = 0x%x", maj, minor);
            return {{maj, minor, libraryError("gss_import_name", maj, minor)}, {}};
        }
    }
    OM_uint32 retFlags = 0;
    OM_uint32 timeRec = 0;
    OM_uint32 maj = gss_init_sec_context(&minor, &*cred, *ctx, target, mech, reqFlags, timeReq, in, out, &retFlags,
                                         &timeRec);
    // Continue-needed is a normal result in GSS-API: the context wants another token from the
    // peer. Only other values are errors.
    if (maj != major::kComplete && maj != major::kContinueNeeded) {
        vxDebug(logger, "gssIntInitSecContext: gss_init_sec_context failed. Major = 0x%x Minor = 0x%x", maj, minor);
        return {{maj, minor, libraryError("gss_init_sec_context", maj, minor)}, {}};
    }
    // The output may be empty when the library has nothing to send; gsspInitSecContext then adds
    // no header either.
    return {{maj, minor, std::nullopt}, out.bytes()};
}

// Shared by both directions: after an unwrap, token holds the plain message.
struct WrapOutcome {
    VxgssStatus status;
    Bytes token;
    int confState = 0;
};

WrapOutcome gssIntWrap(VxgssLogger& logger, const vxgssCtxId& ctx, int confReq, std::span<const uint8_t> message) {
    auto trace = vxgssTrace(logger, "gssIntWrap");
    vxgssBuffer in = NewVxgssBufferFromBytes(message);
    vxgssBuffer out = NewVxgssBuffer(2);
    if (!in.ok() || !out.ok()) return {vxgssFail(major::kFailure, krb5::kMinorBadParameter), {}, 0};
    OM_uint32 minor = 0;
    int confState = 0;
    // The 0 asks for the library's default quality of protection. confState reports whether the
    // message was really encrypted, which can differ from what confReq asked for.
    OM_uint32 maj = gss_wrap(&minor, ctx, confReq, 0, in, &confState, out);
    if (maj != major::kComplete) {
        vxDebug(logger, "gssIntWrap: gss_wrap failed. Major = 0x%x Minor = 0x%x", maj, minor);
        return {{maj, minor, libraryError("gss_wrap", maj, minor)}, {}, 0};
    }
    return {ok(), out.bytes(), confState};
}

WrapOutcome gssIntUnwrap(VxgssLogger& logger, const vxgssCtxId& ctx, std::span<const uint8_t> token) {
    auto trace = vxgssTrace(logger, "gssIntUnwrap");
    vxgssBuffer in = NewVxgssBufferFromBytes(token);
    vxgssBuffer out = NewVxgssBuffer(2);
    if (!in.ok() || !out.ok()) return {vxgssFail(major::kFailure, krb5::kMinorBadParameter), {}, 0};
    OM_uint32 minor = 0;
    int confState = 0;
    OM_uint32 maj = gss_unwrap(&minor, ctx, in, out, &confState);
    if (maj != major::kComplete) {
        vxDebug(logger, "gssIntUnwrap: gss_unwrap failed. Major = 0x%x Minor = 0x%x", maj, minor);
        return {{maj, minor, libraryError("gss_unwrap", maj, minor)}, {}, 0};
    }
    return {ok(), out.bytes(), confState};
}

// A library status as this mechanism reports it: the given major and the library's minor, with
// the library's failure as the cause.
VxgssStatus asFailure(uint32_t maj, const VxgssStatus& library) { return vxgssFail(maj, library.Minor, library.Err); }

}  // namespace

// Writes the 16 bytes that precede each token: version, message type, byteVar, side, four bytes of
// length, flags, four bytes of capabilities and three zero bytes. tokenLength counts only what
// follows the header, so a 100-byte token is announced as 100 and takes 116 bytes in all. The
// layout must stay in step with gssIntRetrieveHeader.
Bytes gssIntBuildTokenHdr(VxgssLogger& logger, uint8_t msgType, uint8_t byteVar, uint32_t tokenLength,
                          uint32_t capabilities) {
    auto trace = vxgssTrace(logger, "gssIntBuildTokenHdr");
    Bytes out;
    out.reserve(kGssV2HeaderSize);
    ByteWriter w(out);
    w.u8(2);
    w.u8(msgType);
    w.u8(byteVar);
    // Read back as ClientOrServer.
    w.u8(0);
    w.u32(tokenLength);
    w.u8(0x03);
    w.u32(capabilities);
    w.zeros(3);
    return out;
}

gssHeaderResult gssIntRetrieveHeader(VxgssLogger& logger, std::span<const uint8_t> token) {
    auto trace = vxgssTrace(logger, "gssIntRetrieveHeader");
    gssHeaderResult out;
    ByteReader r(token);
    // The reads below take 1+1+1+1+4+1+4+3 = 16 bytes and dereference each result without a test,
    // so this check has to cover all of them.
    if (r.remaining() < kGssV2HeaderSize) {
        out.status = vxgssFail(major::kFailure, krb5::kMinorBadParameter,
                               Error::fromText(formatText("token of %d bytes is shorter than its %d-byte header",
                                                        token.size(), kGssV2HeaderSize)));
        return out;
    }
    gssV2TokenHeader& h = out.header;
    h.Version = *r.u8();
    h.MsgType = *r.u8();
    h.ByteVar = *r.u8();
    h.ClientOrServer = *r.u8();
    h.MsgLength = *r.u32();
    h.Flags = *r.u8();
    h.Capabilities = *r.u32();
    auto res = *r.bytes(3);
    // Three bytes, most significant first: 01 02 03 gives 0x010203.
    h.ResForExp = (uint32_t{res[0]} << 16) | (uint32_t{res[1]} << 8) | res[2];
    // Tested after the fields are filled, so a refused header still shows its contents; callers
    // have to go by the status.
    if (h.Version != 2) {
        out.status = vxgssFail(major::kFailure, krb5::kMinorOldVersion,
                               Error::fromText(formatText("token header version %d, expected 2", h.Version)));
        return out;
    }
    out.status = ok();
    return out;
}

// The mechanism description and the logger are dereferenced without a test throughout the class,
// so both must be non-null; newKrb5SecContext checks that beforehand.
gssSecContext::gssSecContext(const secContextInit& init) : mechInfo(init.mech), logger(init.logger) {
    cI.conf = init.conf;
    cI.integ = init.integ;
    cI.replay = init.replay;
    cI.sequence = init.sequence;
    cI.deleg = init.deleg;
    cI.mutual = init.mutual;
}

// A context dropped without its release operations (a negotiation that selected another
// mechanism, a failed logon) still gives its library handles back.
gssSecContext::~gssSecContext() {
    OM_uint32 minor = 0;
    // The optional can hold a null handle, for example when the first library step failed right
    // after emplace(), so both levels are tested. A non-null handle came from the library, which
    // means its function pointers are bound by now.
    if (gssCtx && gssCtx->C_vxgss_ctx_id_t) gss_delete_sec_context(&minor, *gssCtx);
    if (gssCred && gssCred->C_vxgss_cred_id_t) gss_release_cred(&minor, *gssCred);
}

std::string gssSecContext::String() const {
    return formatText("gssSecContext: 0x%x", reinterpret_cast<uintptr_t>(this));
}

std::string gssSecContext::traceName(std::string_view op) const {
    // Avoids building the text, address included, on each call when tracing is off.
    if (!logger->HasTraceLog()) return {};
    return std::string(op) + " " + String();
}

const mechanismInfo& gssSecContext::gsspGetMechInfo() const {
    auto trace = vxgssTrace(*logger, traceName("gsspGetMechInfo for GSS"));
    return *mechInfo;
}

// Loads the library once per process, trying the environment variable, then the platform's default
// path, then the process itself. The lock is held throughout, so a second thread waits for the
// first load and then finds the flag set.
VxgssStatus gssSecContext::gsspConfigure() {
    auto trace = vxgssTrace(*logger, traceName("gsspConfigure"));
    std::lock_guard lock(g_mutexGssConfigure);
    if (!g_bConfigured) {
        void* handle = nullptr;
        // An empty variable counts as unset; openLibrary would take an empty path for the process
        // itself and the default path would be passed over.
        if (const char* env = std::getenv("VXGSS_KRB5_KRB5LIB"); env && *env) handle = openLibrary(env);
        if (!handle) handle = openLibrary(kDefaultLibraryPath);
        // A null path gives a handle on the running program and the libraries loaded with it,
        // which serves a host that already links a GSS-API library.
        if (!handle) handle = openLibrary(nullptr);
        if (!handle) {
            // Describes the most recent loader failure only, so the text concerns the last
            // attempt. It can be null, hence the fixed message.
            const char* why = dlerror();
            std::string text = why ? formatText("ConfigureWarning: gssp2gss: %s", why)
                                   : std::string("ConfigureWarning: gssp2gss: MIT KRB5 Library dlopen failed");
            return vxgssFail(major::kFailure, minor::kLibMechDisabled, Error::fromText(std::move(text)));
        }
        // The handle is not closed, because the bound pointers lead into the library. The flag
        // follows the binding, so it cannot be set while pointers are still missing.
        initialize_function_pointers(handle);
        g_bConfigured = true;
    }
    return ok(krb5::kMinorSuccess);
}

// The mechanism name and the usage are ignored; only the logon text and the configured credential
// time count.
AcquireCredResult gssSecContext::gsspAcquireCred(std::string_view, int64_t, std::string_view desiredName) {
    auto trace = vxgssTrace(*logger, traceName("gsspAcquireCred for GSS"));
    // The credential comes from the library's own cache; a secret in the logon data has no place
    // here and must not reach the library or a log.
    if (desiredName.find("authcid=") != std::string_view::npos || desiredName.find("password=") != std::string_view::npos)
        return {vxgssFail(major::kFailure, krb5::kMinorForbiddenLogonData), 0};
    AcquireOutcome got = gssIntAcquireCred(*logger, desiredName, mechInfo->mechProperties.DesiredCredentialTime);
    // Taken over even on failure. If acquisition stopped before the library call this empties
    // gssCred, and a later context step is then refused.
    gssCred = got.cred;
    if (got.status.Major != major::kComplete) {
        vxDebug(*logger, "GSS gsspAcquireCred: gssIntAcquireCred failed");
        return {vxgssFail(major::kFailure, krb5::kMinorCredential, got.status.Err), 0};
    }
    // Held until the server announces that it accepts logon data; see sendLogonData.
    extraLogdata = std::move(got.extraLogdata);
    return {got.status, got.timeRec};
}

// Examines a token from the server before the library sees it. A returned result ends the call
// with that answer. nullopt means the library must go on, with serverHeader and libraryInput
// filled in; libraryInput is a view into the caller's buffer and is valid only as long as that is.
std::optional<InitSecContextResult> gssSecContext::takeServerToken(std::span<const uint8_t> in,
                                                                    std::optional<gssV2TokenHeader>& serverHeader,
                                                                    std::span<const uint8_t>& libraryInput) {
    InitSecContextResult out;
    if (in.empty()) {
        out.status = vxgssFail(major::kDefectiveToken, krb5::kMinorBadToken);
        return out;
    }
    gssHeaderResult h = gssIntRetrieveHeader(*logger, in);
    if (h.status.Major != major::kComplete) {
        out.status = vxgssFail(major::kFailure, h.status.Minor, h.status.Err);
        return out;
    }
    // The server reports that it is finished while the client has already made its step, so there
    // is nothing left for the library to process.
    if (h.header.ByteVar == krb5::kServerComplete && completionStatus == 1) {
        completionStatus = 4;
        out.status = ok(krb5::kMinorSuccess);
        return out;
    }
    completionStatus = 1;
    serverHeader = h.header;
    // The library must see only its own token, without the 16 header bytes added by this protocol.
    libraryInput = in.subspan(kGssV2HeaderSize);
    return std::nullopt;
}

// Ends the exchange by sending the extra logon properties, sealed with the new context. They are
// sent even when empty, because the server has announced that it expects this token.
void gssSecContext::sendLogonData(bool libraryTokenEmpty, uint32_t libraryMinor, InitSecContextResult& out) {
    // One reply can carry either a library token or the logon data. If the library still has
    // something to send, the exchange is not at the point where logon data belongs, so the call
    // fails.
    if (!libraryTokenEmpty) {
        vxDebug(*logger, "gssIntInitSecContext output token should be zero length!");
        out.output.clear();
        out.status = vxgssFail(major::kFailure, libraryMinor);
        return;
    }
    WrapResult wrapped = gsspWrap(1, 0, asBytes(extraLogdata));
    if (wrapped.status.Major != major::kComplete) {
        out.status = wrapped.status;
        return;
    }
    // gsspWrap has already put its own header on the sealed data, so the result has two. If the
    // library returns 60 bytes, the wrapped token has 76, the outer header announces 76 and the
    // output is 92 bytes long.
    out.output = gssIntBuildTokenHdr(*logger, krb5::kMsgContext, krb5::kLogonDataToken,
                                     static_cast<uint32_t>(wrapped.token.size()), 0);
    out.output.insert(out.output.end(), wrapped.token.begin(), wrapped.token.end());
    vxDebug(*logger, "gsspInitSecContext logdata output token:");
    // Reached only when the data was sealed; a failed wrap leaves the state at 1.
    completionStatus = 4;
    out.status = ok(krb5::kMinorSuccess);
}

// completionStatus is 0 on a new context, 1 while tokens are exchanged and 4 when the logon is
// done. The first call creates the context and takes no input; each later one goes through
// takeServerToken, then the library, then the checks on the server's first token.
InitSecContextResult gssSecContext::gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> in) {
    auto trace = vxgssTrace(*logger, traceName("gsspInitSecContext"));
    vxDebug(*logger, "Target Name in gsspInitSecContext %s", targetName);
    InitSecContextResult out;
    // Repeating the call after completion is harmless: it answers complete without touching the
    // library.
    if (completionStatus == 4 && in.empty()) {
        out.status = ok(krb5::kMinorSuccess);
        return out;
    }
    // Saved now because emplace() below changes the answer, while the token header further down
    // still depends on it.
    const bool first = !gssCtx.has_value();
    std::span<const uint8_t> libraryInput;
    std::optional<gssV2TokenHeader> serverHeader;
    if (first) {
        out.needTrailer = true;
        // The client speaks first, so input here is an error. It is refused before the context is
        // created, and the next call therefore still counts as the first.
        if (!in.empty()) {
            out.status = vxgssFail(major::kDefectiveToken, krb5::kMinorBadToken);
            return out;
        }
        gssCtx.emplace();
        completionStatus = 0;
    } else if (auto answered = takeServerToken(in, serverHeader, libraryInput)) {
        return std::move(*answered);
    }

    // Mutual authentication is requested whatever the configured services say, and a time of 0
    // asks for the library's default lifetime.
    StepOutcome step = gssIntInitSecContext(*logger, gssCred, gssCtx, targetName,
                                            mechInfo->desiredServices | ctxflag::kMutual,
                                            0, libraryInput);
    if (step.status.Major != major::kComplete && step.status.Major != major::kContinueNeeded) {
        vxDebug(*logger, "gssIntInitSecContext returned an error: Major=0x%x Minor=0x%x", step.status.Major,
                step.status.Minor);
        // The caller sees a general failure as major status; the library's minor code and the
        // failed call are kept for diagnosis.
        out.status = asFailure(major::kFailure, step.status);
        return out;
    }
    completionStatus = 1;
    if (!step.output.empty()) {
        // Only the first token carries the logon data capability; later ones announce 0. The
        // server's first token answers the offer, and the check below reads that answer.
        out.output = gssIntBuildTokenHdr(*logger, krb5::kMsgContext,
                                         first ? krb5::kFirstContextToken : krb5::kLaterContextToken,
                                         static_cast<uint32_t>(step.output.size()), first ? krb5::kCapLogonData : 0);
        out.output.insert(out.output.end(), step.output.begin(), step.output.end());
        vxDebug(*logger, "gsspInitSecContext initial output token:");
    }
    if (serverHeader && serverHeader->ByteVar == krb5::kFirstContextToken) {
        if (serverHeader->Capabilities == krb5::kCapLogonData) {
            sendLogonData(step.output.empty(), step.status.Minor, out);
            return out;
        }
        // The server does not take logon data but the user supplied some. Going on would drop it
        // silently, so the logon fails and the token already built is discarded.
        if (!extraLogdata.empty()) {
            out.output.clear();
            out.status = {major::kFailure, krb5::kMinorNoLogonDataCapability, std::nullopt};
            return out;
        }
        // Without logon data to exchange, the library's own completion ends the logon.
        if (step.status.Major == major::kComplete) completionStatus = 4;
    }
    // Continue-needed passes through here unchanged and tells the caller to come back with the
    // server's next token.
    out.status = {step.status.Major, step.status.Minor, std::nullopt};
    return out;
}

// The quality of protection argument is ignored. The result is a 16-byte header followed by the
// library's token, the form gsspUnwrap expects. sendLogonData also calls this, before
// completionStatus reaches 4, so the only state tested is that a context exists.
WrapResult gssSecContext::gsspWrap(int confReqFlag, uint32_t, std::span<const uint8_t> message) {
    auto trace = vxgssTrace(*logger, traceName("gsspWrap GSS"));
    WrapResult out;
    if (!gssCtx) {
        out.status = vxgssFail(major::kNoContextRead, krb5::kMinorBadHandle);
        return out;
    }
    WrapOutcome w = gssIntWrap(*logger, *gssCtx, confReqFlag, message);
    if (w.status.Major != major::kComplete) {
        vxDebug(*logger, "KRB5 gssIntWrap failed");
        out.status = vxgssFail(w.status.Major, w.status.Minor, w.status.Err);
        return out;
    }
    out.token = gssIntBuildTokenHdr(*logger, krb5::kMsgWrapped, krb5::kWrappedMessage,
                                    static_cast<uint32_t>(w.token.size()), 0);
    out.token.insert(out.token.end(), w.token.begin(), w.token.end());
    out.confState = w.confState;
    out.status = ok();
    return out;
}

UnwrapResult gssSecContext::gsspUnwrap(std::span<const uint8_t> message) {
    auto trace = vxgssTrace(*logger, traceName("gsspUnwrap GSS"));
    UnwrapResult out;
    if (!gssCtx) {
        out.status = vxgssFail(major::kNoContextRead, krb5::kMinorBadHandle);
        return out;
    }
    gssHeaderResult h = gssIntRetrieveHeader(*logger, message);
    if (h.status.Major != major::kComplete) {
        out.status = vxgssFail(major::kFailure, h.status.Minor, h.status.Err);
        return out;
    }
    // The subtraction cannot wrap around, since gssIntRetrieveHeader has refused anything shorter
    // than the header. A 116-byte message may announce up to 100 bytes; 101 is refused as
    // truncated.
    if (message.size() - kGssV2HeaderSize < h.header.MsgLength) {
        out.status = vxgssFail(major::kFailure, 0,
                               Error::fromText(formatText("wrapped message of %d bytes announces %d", message.size(),
                                                        uint64_t{h.header.MsgLength} + kGssV2HeaderSize)));
        return out;
    }
    // The library gets its token without the header, as in takeServerToken.
    WrapOutcome u = gssIntUnwrap(*logger, *gssCtx, message.subspan(kGssV2HeaderSize));
    if (u.status.Major != major::kComplete) {
        out.status = vxgssFail(u.status.Major, u.status.Minor, u.status.Err);
        return out;
    }
    out.status = ok();
    out.confState = u.confState;
    out.message = std::move(u.token);
    return out;
}

// Completes even when there is no context, and the result of the library call is not reported.
// gssCtx itself stays engaged, so the destructor has to go by the handle inside it.
VxgssStatus gssSecContext::gsspDeleteContext() {
    auto trace = vxgssTrace(*logger, traceName("gsspDeleteContext"));
    if (gssCtx) {
        vxDebug(*logger, "GSS gssIntDeleteContext for ctxId %+v", handleText("C_vxgss_ctx_id_t", gssCtx->C_vxgss_ctx_id_t));
        auto inner = vxgssTrace(*logger, "gssIntDeleteContext");
        if (gssCtx->C_vxgss_ctx_id_t) {
            OM_uint32 minor = 0;
            gss_delete_sec_context(&minor, *gssCtx);
        }
    }
    return ok();
}

// Works like gsspDeleteContext, but for the credential: a missing or null handle is no error, and
// gssCred stays engaged.
VxgssStatus gssSecContext::gsspReleaseCred() {
    auto trace = vxgssTrace(*logger, traceName("gsspReleaseCred"));
    if (gssCred) {
        vxDebug(*logger, "GSS gssIntReleaseCred for credId %+v", handleText("C_vxgss_cred_id_t", gssCred->C_vxgss_cred_id_t));
        auto inner = vxgssTrace(*logger, "gssIntReleaseCred");
        if (gssCred->C_vxgss_cred_id_t) {
            OM_uint32 minor = 0;
            gss_release_cred(&minor, *gssCred);
        }
    }
    return ok();
}

std::unique_ptr<gssp> newKrb5SecContext(const secContextInit& init) {
    // The factory answers null here, so callers must test the pointer before use.
    if (!init.mech || !init.logger) return nullptr;
    return std::make_unique<gssSecContext>(init);
}

void registerKrb5Mechanism() { registerSecContextMaker(kMechKRB5, &newKrb5SecContext); }

}  // namespace vellamar::security
