/*
 * Loads RSA private keys and certificates from files and uses the keys to sign JWTs. A key file's
 * extension selects one of two paths: a PEM file's first block is parsed as PKCS#8, while a JSON
 * Web Key has its base64url members decoded one by one and assembled into an OpenSSL key. Both
 * paths, and the certificate thumbprint, start from readWholeFile, whose callers wipe the text
 * afterwards. makeJWT joins the encoded header and payload and hands that exact text to signBytes,
 * which verifies its own signature before returning it. The state shared between calls is
 * OpenSSL's per-thread error queue, so failures are drained or cleared where they occur and do not
 * turn up in a later message.
 */
#include "driver/federated/jws.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "common/format.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "driver/core/outside_text.hpp"
#include "driver/federated/oauth_text.hpp"
#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

// The JSON Web Key members that are private key material: never quoted in an error text.
bool isPrivateMember(std::string_view name) {
    // getBytesBase64FromJSON consults this list before quoting a value. It has to cover the same
    // names as kPrivate in readJWKPrivateKey: a private member read there but absent here would be
    // printed in the error for a malformed file.
    return name == "d" || name == "p" || name == "q" || name == "dp" || name == "dq" || name == "qi";
}

// The reasons OpenSSL queued for the last failure, oldest first; the queue is left empty.
Error opensslError(std::string_view what) {
    // With two queued reasons the text becomes "what: reason1; reason2"; with an empty queue it is
    // `what` alone.
    std::string text(what);
    unsigned long code = 0;
    bool first = true;
    // ERR_get_error removes the entry it returns, so the loop ends with the queue empty and the
    // next failure on this thread starts clean.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += first ? ": " : "; ";
        text += buf;
        first = false;
    }
    return Error::fromText(text);
}

// Key and certificate files are a few kilobytes; a larger one is the wrong file, or a device or
// pipe that never ends.
constexpr size_t kMaxKeyFileSize = 1 << 20;

// The whole file, read into one buffer that never moves (so no copy of a key is left behind in
// freed memory); the caller wipes it.
Result<std::string> readWholeFile(const std::string& fileName) {
    // Opening a directory can succeed here; the failure then comes from the first read and is
    // reported through the ferror branch below.
    std::FILE* f = std::fopen(fileName.c_str(), "rb");
    if (!f) return fail(Error::fromText(formatText("open %v: %v", fileName, std::strerror(errno))));
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    // No buffer of the stream's own, which would keep a copy of the key after the stream is closed.
    std::setvbuf(f, nullptr, _IONBF, 0);
    // The size is only a hint for the reservation. Anything but a regular file has no meaningful
    // st_size, so the full limit is reserved for it instead.
    struct stat st {};
    size_t expected = kMaxKeyFileSize;
    if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode))
        expected = std::min(static_cast<size_t>(st.st_size), kMaxKeyFileSize);
    std::string out;
    // Reserving up front is what keeps `out` in place: an append beyond the capacity would make
    // the string reallocate and free the old buffer unwiped.
    out.reserve(expected + 1);
    constexpr size_t kChunk = 4096;
    char buf[kChunk];
    // The stack chunk holds pieces of the key too, so it is wiped on each way out of the function,
    // the error returns included.
    struct WipeBuffer {
        char* b;
        ~WipeBuffer() { OPENSSL_cleanse(b, kChunk); }
    } wipeBuffer{buf};
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // Checked before the append, so `out` never exceeds the limit: a file of exactly 1048576
        // bytes is accepted and one more byte is refused.
        if (out.size() + n > kMaxKeyFileSize) {
            OPENSSL_cleanse(out.data(), out.size());
            return fail(Error::fromText(formatText("read %v: the file is larger than %v bytes", fileName, kMaxKeyFileSize)));
        }
        if (out.size() + n > out.capacity()) {
            // The file grew while it was read: move to a buffer of the largest size, wiping the old one.
            std::string larger;
            // This move happens at most once, because the new capacity covers the largest size
            // that the check above lets through.
            larger.reserve(kMaxKeyFileSize + 1);
            larger.append(out);
            OPENSSL_cleanse(out.data(), out.size());
            out.swap(larger);
        }
        out.append(buf, n);
    }
    if (std::ferror(f) != 0) {
        // Saved first, since the calls that follow may change errno before the message is built.
        const int savedErrno = errno;
        OPENSSL_cleanse(out.data(), out.size());
        return fail(Error::fromText(formatText("read %v: %v", fileName, std::strerror(savedErrno))));
    }
    return out;
}

// Wipes every text in a parsed JSON Web Key: its private members are base64url texts of the key.
void wipeTexts(nlohmann::json& v) {
    // get_ref yields the string stored inside the value, not a copy, so the wipe reaches the real
    // buffer. Arrays and objects are walked recursively; object keys and numbers are left as they
    // are.
    if (v.is_string()) {
        std::string& text = v.get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
    } else if (v.is_structured()) {
        for (auto& item : v) wipeTexts(item);
    }
}

// `label` is the text between "-----BEGIN " and the closing dashes, and `der` the decoded body.
// firstPemBlock does not judge the label: a caller finds out whether the block is of the right
// kind by parsing `der`.
struct PemBlock {
    std::string label;
    Bytes der;
};

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// The first PEM block of the text (text before it skipped, later blocks ignored); none when the
// text holds no block at all.
std::optional<PemBlock> firstPemBlock(std::string_view text) {
    // The BIO reads the caller's memory without copying it, so `text` must outlive it. The length
    // is an int, which the limit in readWholeFile keeps well in range for file contents.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    // A text without a block leaves a "no start line" entry in the queue. The callers report a
    // missing block in their own words, and a leftover entry would be attached to the next
    // opensslError.
    ERR_clear_error();
    if (ok != 1) return std::nullopt;
    // The body is copied before OpenSSL's buffers are released. `data` may be a private key, hence
    // the clearing free for it, while the name and header need only a plain one.
    PemBlock block{name, Bytes(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    return block;
}

struct Pkcs8Free {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// The clearing variant is used because these numbers include the private members of a key.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Expects exactly one unencrypted PKCS#8 structure. A PKCS#1 "RSA PRIVATE KEY" body or an
// encrypted PKCS#8 body has a different layout and fails at the first step. The result may be a
// key of another type than RSA; readPEMPrivateKey checks that.
Result<PrivateKey> parsePkcs8(std::span<const uint8_t> der) {
    // d2i moves this pointer past what it consumed, so a copy of the start is passed, and
    // comparing it with the end of `der` afterwards reveals trailing bytes.
    const unsigned char* p = der.data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info) return fail(opensslError("PKCS#8 private key does not parse"));
    if (p != der.data() + der.size()) return fail(Error::fromText("PKCS#8 private key has trailing data"));
    PrivateKey key(EVP_PKCS82PKEY(info.get()));
    if (!key) return fail(opensslError("PKCS#8 private key holds no usable key"));
    return key;
}

// X509_NAME_oneline cuts a long name to fit the buffer and ends it with a NUL, so the text may be
// shortened. It serves the DEBUG line only.
std::string x509NameText(const X509_NAME* name) {
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof buf);
    return buf;
}

// Prints into a memory BIO. The BIO's data carries no terminating NUL, so the string is built from
// the returned length, and it is copied out before the BIO is freed. A time that cannot be printed
// gives an empty text.
std::string asn1TimeText(const ASN1_TIME* t) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// The serial number goes through a BIGNUM because it can be longer than any built-in integer; it
// appears in hexadecimal, or empty if the conversion fails.
std::string certificateText(X509* cert) {
    std::string serial;
    if (Bn bn{ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)}) {
        char* hex = BN_bn2hex(bn.get());
        serial = hex ? hex : "";
        OPENSSL_free(hex);
    }
    return formatText("{Subject:%v Issuer:%v SerialNumber:%v NotBefore:%v NotAfter:%v}", x509NameText(X509_get_subject_name(cert)),
                    x509NameText(X509_get_issuer_name(cert)), serial, asn1TimeText(X509_get0_notBefore(cert)),
                    asn1TimeText(X509_get0_notAfter(cert)));
}

// The match is exact, letter case included. Null tells signBytes to refuse the algorithm, so there
// is no default digest.
const EVP_MD* digestFor(std::string_view algorithm) {
    if (algorithm == "RS256") return EVP_sha256();
    if (algorithm == "RS384") return EVP_sha384();
    if (algorithm == "RS512") return EVP_sha512();
    return nullptr;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

}  // namespace

Bytes certificateBlocksOnly(std::string_view text) {
    Bytes out;
    size_t pos = 0;
    for (;;) {
        // The marker is 11 characters long, so for "-----BEGIN CERTIFICATE-----" at position 0 the
        // label starts at 11 and ends at 22, and the search for the END line starts at 27, after
        // the closing dashes.
        const size_t begin = text.find("-----BEGIN ", pos);
        if (begin == std::string_view::npos) break;
        const size_t labelEnd = text.find("-----", begin + 11);
        if (labelEnd == std::string_view::npos) break;
        const std::string_view label = text.substr(begin + 11, labelEnd - begin - 11);
        // The END line is built from the block's own label. If no such line follows, the scan
        // stops there and returns what it has collected so far.
        const std::string endLine = "-----END " + std::string(label) + "-----";
        const size_t end = text.find(endLine, labelEnd + 5);
        if (end == std::string_view::npos) break;
        const size_t blockEnd = end + endLine.size();
        // Only blocks whose label ends in CERTIFICATE: a file that also holds the key shows none
        // of it, and neither does text outside the blocks.
        if (label.size() >= 11 && label.substr(label.size() - 11) == "CERTIFICATE" &&
            label.find_first_of("\r\n") == std::string_view::npos) {
            out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(begin), text.begin() + static_cast<std::ptrdiff_t>(blockEnd));
            out.push_back('\n');
        }
        // Skipped blocks advance the position as well, so the search resumes after their END line
        // and not inside their body.
        pos = blockEnd;
    }
    return out;
}

Result<LoadedPrivateKey> loadPrivateKeyFromFile(const vellamarConnection& con, std::string_view keyType,
                                                const std::string& fileName) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "loadPrivateKeyFromFile", [&] {
        return formatText("%v sKeyFactory=%v sFileName=%v", con.String(), keyType, fileName);
    });
    // Compares the last characters of the name as they stand, so "key.PEM" is refused. The length
    // test comes first because substr would otherwise be given a wrapped-around offset for a name
    // shorter than the extension.
    auto endsWith = [&](std::string_view ext) {
        return fileName.size() >= ext.size() && std::string_view(fileName).substr(fileName.size() - ext.size()) == ext;
    };
    if (endsWith(".pem")) {
        auto key = loadPrivateKeyFromPEMFile(con, keyType, fileName);
        if (!key) return fail(key.error());
        return LoadedPrivateKey{std::move(*key), ""};
    }
    if (endsWith(".jwk")) return loadPrivateKeyFromJWKFile(con, keyType, fileName);
    return fail(makeDriverError(&con, std::nullopt,
                                formatText("Private key file %v is missing a supported file extension .pem or .jwk", fileName)));
}

Result<PrivateKey> loadPrivateKeyFromPEMFile(const vellamarConnection& con, std::string_view keyType, const std::string& fileName) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "loadPrivateKeyFromPEMFile", [&] {
        return formatText("%v sKeyFactory=%v sFileName=%v", con.String(), keyType, fileName);
    });
    auto contents = readWholeFile(fileName);
    if (!contents)
        return fail(makeDriverError(&con, contents.error(), formatText("Unable to read private key from PEM file %v", fileName)));
    // readPEMPrivateKey only gets a view of the text, so the text has to survive that call. This
    // guard is declared after `contents` and therefore runs before it is destroyed, on success and
    // on failure.
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipeContents{*contents};
    if (con.hasDebugLog()) debugLog("loadPrivateKeyFromPEMFile: abyContents=");
    auto key = readPEMPrivateKey(con, keyType, *contents, fileName);
    if (key && con.hasDebugLog()) debugLog("loadPrivateKeyFromPEMFile: output privkey=");
    return key;
}

Result<PrivateKey> readPEMPrivateKey(const vellamarConnection& con, std::string_view keyType, std::string_view text,
                                     std::string_view fileName) {
    auto block = firstPemBlock(text);
    if (!block) return fail(makeDriverError(&con, std::nullopt, formatText("Unable to parse private key from PEM file %v", fileName)));
    auto key = parsePkcs8(block->der);
    // Wiped before the result is looked at, so the failing return below leaves no key bytes in the
    // block either.
    OPENSSL_cleanse(block->der.data(), block->der.size());
    if (!key) return fail(makeDriverError(&con, key.error(), formatText("Unable to parse private key from PEM file %v", fileName)));
    // Two conditions share this error: a requested type other than "RSA", even when the key itself
    // parsed, and a key of another type, such as an elliptic curve key, when "RSA" was requested.
    if (keyType != "RSA" || EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA)
        return fail(makeDriverError(&con, std::nullopt, formatText("Cannot obtain %v private key from PEM file %v", keyType, fileName)));
    return std::move(*key);
}

// Member names are matched exactly, unlike "kty" and "kid". A missing member, a value that is not
// a string and a string that is not base64url each get their own message; a JSON null counts as
// present and lands in the second case.
Result<Bytes> getBytesBase64FromJSON(const vellamarConnection& con, const nlohmann::json& members, std::string_view name,
                                     std::string_view fileName) {
    const bool hidden = isPrivateMember(name);
    auto it = members.is_object() ? members.find(name) : members.end();
    if (!members.is_object() || it == members.end())
        return fail(makeDriverError(&con, std::nullopt, formatText("File %v does not contain required %v value", fileName, name)));
    if (!it->is_string())
        return fail(makeDriverError(&con, std::nullopt, formatText("File %v contains non-string %v value %v", fileName, name,
                                                                 hidden ? std::string() : jsonDefaultText(*it))));
    const std::string& text = it->get_ref<const std::string&>();
    auto bytes = base64UrlDecode(text);
    if (!bytes)
        return fail(makeDriverError(&con, bytes.error(),
                                    formatText("File %v contains invalid %v value %v", fileName, name, hidden ? std::string() : text)));
    return std::move(*bytes);
}

Result<Bytes> getBigIntBase64FromJSON(const vellamarConnection& con, const nlohmann::json& members, std::string_view name,
                                      std::string_view fileName) {
    auto bytes = getBytesBase64FromJSON(con, members, name, fileName);
    if (!bytes) return fail(bytes.error());
    // Counts the leading zero bytes: 00 C3 5A has one and becomes C3 5A. A value made up of zeros
    // alone becomes an empty vector, which the later steps read as the number 0.
    size_t lead = 0;
    while (lead < bytes->size() && (*bytes)[lead] == 0) ++lead;
    if (lead == 0) return std::move(*bytes);
    // A copy rather than an erase in place, which would leave the last bytes of a private member
    // behind the end of the vector, where no wipe reaches them.
    Bytes trimmed(bytes->begin() + static_cast<std::ptrdiff_t>(lead), bytes->end());
    // The untrimmed copy is wiped here because the caller receives only `trimmed` and cannot reach
    // it.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return trimmed;
}

Result<int64_t> getIntBase64FromJSON(const vellamarConnection& con, const nlohmann::json& members, std::string_view name,
                                     std::string_view fileName) {
    auto bytes = getBigIntBase64FromJSON(con, members, name, fileName);
    if (!bytes) return fail(bytes.error());
    // Leading zeros are already gone, so the size is the true width. Eight bytes fit an int64_t
    // only with the top bit clear: 7F followed by seven FF is the largest value accepted, and 80
    // followed by seven 00 is refused.
    if (bytes->size() > 8 || (bytes->size() == 8 && ((*bytes)[0] & 0x80) != 0)) {
        // The value is too wide for int64_t, so a BIGNUM turns it into decimal for the message.
        // This prints the number whatever the member is called, so the function suits public
        // members such as "e" only.
        Bn bn{BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr)};
        char* dec = bn ? BN_bn2dec(bn.get()) : nullptr;
        std::string decimal = dec ? dec : "";
        OPENSSL_free(dec);
        return fail(makeDriverError(&con, std::nullopt, formatText("File %v contains invalid %v value %v", fileName, name, decimal)));
    }
    int64_t v = 0;
    // Big-endian accumulation: the usual "AQAB" decodes to 01 00 01, and v goes 1, 256, 65537. An
    // empty vector gives 0.
    for (uint8_t b : *bytes) v = (v << 8) | b;
    return v;
}

Result<LoadedPrivateKey> loadPrivateKeyFromJWKFile(const vellamarConnection& con, std::string_view keyType,
                                                   const std::string& fileName) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "loadPrivateKeyFromJWKFile", [&] {
        return formatText("%v sKeyFactory=%v sFileName=%v", con.String(), keyType, fileName);
    });
    auto contents = readWholeFile(fileName);
    if (!contents)
        return fail(makeDriverError(&con, contents.error(), formatText("Unable to read private key from JWK file %v", fileName)));
    // The JSON text contains the private members, so it is wiped on return, after
    // readJWKPrivateKey has finished with its view of it.
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipeContents{*contents};
    if (con.hasDebugLog()) debugLog("loadPrivateKeyFromJWKFile: abyJSON=");
    return readJWKPrivateKey(con, keyType, *contents, fileName);
}

namespace {

// "kty" and "kid" are matched without regard to case, like the other readers of objects.
Status readKeyTypeAndID(const vellamarConnection& con, const nlohmann::json& doc, std::string_view fileName,
                        std::string& kty, std::string& kid) {
    // A JSON null, which the caller lets through, leaves both texts empty here.
    if (!doc.is_object()) return {};
    // An exact name wins. Otherwise the loop runs to the end and keeps the last match, and the
    // object iterates in byte order of its keys: with "KID" and "Kid" both present, "Kid" is used.
    // Setting bit 0x20 turns 'K' (4B) into 'k' (6B), which works because the names sought are
    // lower-case letters.
    for (auto [name, field] : {std::pair<std::string_view, std::string*>{"kty", &kty}, {"kid", &kid}}) {
        const nlohmann::json* found = nullptr;
        if (auto it = doc.find(name); it != doc.end()) found = &*it;
        else
            for (const auto& [key, value] : doc.items())
                if (key.size() == name.size() &&
                    std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; }))
                    found = &value;
        // An absent or null member is not an error at this point: the text stays empty, and an
        // empty "kty" is refused later, when it is compared with the requested key type.
        if (!found || found->is_null()) continue;
        if (!found->is_string())
            return fail(makeDriverError(&con, Error::fromText(formatText("member %v is not a text", name)),
                                        formatText("Unable to parse JWK file %v", fileName)));
        *field = found->get<std::string>();
    }
    return {};
}

// The size of the arrays that readJWKPrivateKey fills and rsaKeyFromMembers reads by position; the
// names there and the OpenSSL parameters here must stay in the same order.
constexpr size_t kRsaPrivateMembers = 6;

// The RSA key pair made of the modulus, the public exponent and the private members in the
// order "d", "p", "q", "dp", "dq", "qi".
Result<PrivateKey> rsaKeyFromMembers(const vellamarConnection& con, const Bytes& n, int64_t e,
                                     const Bytes (&priv)[kRsaPrivateMembers], std::string_view fileName) {
    // An empty vector becomes the number 0, matching what getBigIntBase64FromJSON returns for a
    // zero value.
    auto toBn = [](const Bytes& b) { return Bn{BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)}; };
    Bn bnN = toBn(n), bnE{BN_new()};
    // The cast loses no sign, since getIntBase64FromJSON cannot return a negative number.
    if (bnE) BN_set_word(bnE.get(), static_cast<BN_ULONG>(e));
    Bn bns[kRsaPrivateMembers];
    for (size_t i = 0; i < kRsaPrivateMembers; ++i) bns[i] = toBn(priv[i]);
    // Entry i names the OpenSSL parameter for priv[i]: "d", then the factors "p" and "q", the
    // exponents "dp" and "dq", and the coefficient "qi". Swapping two entries would put a number
    // into the wrong part of the key.
    static constexpr const char* kParams[] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                              OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                              OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    // The builder keeps pointers to the BIGNUMs and copies their values only in
    // OSSL_PARAM_BLD_to_param, so bnN, bnE and bns must stay alive until that call.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    bool built = bld && bnN && bnE && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bnN.get()) &&
                 OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bnE.get());
    for (size_t i = 0; i < kRsaPrivateMembers && built; ++i)
        built = bns[i] && OSSL_PARAM_BLD_push_BN(bld.get(), kParams[i], bns[i].get());
    // A failure in any earlier step shows up as a null `params`, so a single check below covers
    // building, context creation and import.
    std::unique_ptr<OSSL_PARAM, ParamFree> params(built ? OSSL_PARAM_BLD_to_param(bld.get()) : nullptr);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return fail(makeDriverError(&con, opensslError("the key members do not make an RSA key"),
                                    formatText("Unable to parse JWK file %v", fileName)));
    // The returned PrivateKey takes ownership of the key that EVP_PKEY_fromdata created.
    return PrivateKey(raw);
}

}  // namespace

Result<LoadedPrivateKey> readJWKPrivateKey(const vellamarConnection& con, std::string_view keyType, std::string_view text,
                                           std::string_view fileName) {
    auto doc = readJSONDocument(asBytes(text));
    if (!doc) return fail(makeDriverError(&con, doc.error(), formatText("Unable to parse JWK file %v", fileName)));
    // A document that is just null passes this test and is treated as an empty object, so its
    // error is the missing "n" value. Arrays, numbers, texts and booleans are refused here.
    if (!doc->is_object() && !doc->is_null())
        return fail(makeDriverError(&con, Error::fromText(formatText("cannot read a JSON %v as a key object", doc->type_name())),
                                    formatText("Unable to parse JWK file %v", fileName)));
    std::string kty, kid;
    if (Status st = readKeyTypeAndID(con, *doc, fileName, kty, kid); !st) return fail(st.error());
    if (con.hasDebugLog()) {
        debugLog(formatText("loadPrivateKeyFromJWKFile: jwk=%v", formatText("{Kty:%v Kid:%v}", kty, kid)));
        debugLog("loadPrivateKeyFromJWKFile: mapTokens=");
    }
    // Moved and not copied, so that the guard below wipes the only parsed copy of the members.
    nlohmann::json members = doc->is_object() ? std::move(*doc) : nlohmann::json::object();
    struct WipeMembers {
        nlohmann::json& m;
        ~WipeMembers() { wipeTexts(m); }
    } wipeMembers{members};

    // The numbers are read before the key type is compared, which decides the error for a foreign
    // key: an elliptic curve key has no "n" and is reported for that missing value, not for its
    // type.
    auto n = getBigIntBase64FromJSON(con, members, "n", fileName);
    if (!n) return fail(n.error());
    auto e = getIntBase64FromJSON(con, members, "e", fileName);
    if (!e) return fail(e.error());
    // The order is the one that rsaKeyFromMembers expects in `priv`.
    static constexpr std::string_view kPrivate[kRsaPrivateMembers] = {"d", "p", "q", "dp", "dq", "qi"};
    Bytes priv[kRsaPrivateMembers];
    for (size_t i = 0; i < kRsaPrivateMembers; ++i) {
        auto v = getBigIntBase64FromJSON(con, members, kPrivate[i], fileName);
        if (!v) return fail(v.error());
        priv[i] = std::move(*v);
    }
    struct WipeAll {
        Bytes* b;
        ~WipeAll() {
            for (size_t i = 0; i < kRsaPrivateMembers; ++i) OPENSSL_cleanse(b[i].data(), b[i].size());
        }
    } wipePrivate{priv};
    // Case matters in the value, though not in the member's name: "rsa" does not match "RSA".
    if (kty != keyType)
        return fail(makeDriverError(&con, std::nullopt, formatText("Private key file %v has unsupported key type %v", fileName, kty)));

    auto key = rsaKeyFromMembers(con, *n, *e, priv, fileName);
    if (!key) return fail(key.error());
    if (con.hasDebugLog()) {
        debugLog(formatText("loadPrivateKeyFromJWKFile: output sKeyID=%v", kid));
        debugLog("loadPrivateKeyFromJWKFile: output privkey=");
    }
    return LoadedPrivateKey{std::move(*key), kid};
}

Result<std::string> loadX509Thumbprint(const vellamarConnection& con, const std::string& fileName) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "loadX509Thumbprint",
                                 [&] { return formatText("%v sFileName=%v", con.String(), fileName); });
    auto contents = readWholeFile(fileName);
    if (!contents)
        return fail(makeDriverError(&con, contents.error(), formatText("Unable to read X.509 certificate from file %v", fileName)));
    // The file may hold the private key beside the certificate: the dump shows certificates only.
    if (con.hasDebugLog()) debugLogHexDump("loadX509Thumbprint: abyContents=", certificateBlocksOnly(*contents));
    // The block is a copy of its own, so the file text can be wiped straight away, before either
    // error return. The first block has to be the certificate: with a key in front of it, the
    // parse below fails.
    auto block = firstPemBlock(*contents);
    OPENSSL_cleanse(contents->data(), contents->size());
    if (!block) return fail(makeDriverError(&con, std::nullopt, formatText("Unable to parse X.509 certificate from file %v", fileName)));
    const unsigned char* p = block->der.data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
    std::optional<Error> parseErr;
    // d2i_X509 has moved `p` past the certificate, so a position short of the end means extra
    // bytes. They matter because the digest below covers the whole block and would then differ
    // from the certificate's own.
    if (!cert) parseErr = opensslError("certificate does not parse");
    else if (p != block->der.data() + block->der.size()) parseErr = Error::fromText("certificate has trailing data");
    if (parseErr) {
        // The block that failed to parse may be a private key placed first in the file, so it is
        // wiped like one.
        OPENSSL_cleanse(block->der.data(), block->der.size());
        return fail(makeDriverError(&con, parseErr, formatText("Unable to parse X.509 certificate from file %v", fileName)));
    }
    if (con.hasDebugLog()) debugLog(formatText("loadX509Thumbprint: cert=%v", certificateText(cert.get())));
    uint8_t digest[SHA_DIGEST_LENGTH];
    // SHA-1 gives 20 bytes, that is 160 bits, which at 6 bits per character and without padding
    // make 27 characters.
    SHA1(block->der.data(), block->der.size(), digest);
    std::string thumbprint = base64UrlEncode(digest);
    if (con.hasDebugLog()) {
        debugLog("loadX509Thumbprint: abyThumbprint=" + hexText(digest));
        debugLog("loadX509Thumbprint: sOutput=" + thumbprint);
    }
    return thumbprint;
}

Result<Bytes> signBytes(const vellamarConnection& con, std::string_view algorithm, EVP_PKEY* key, std::span<const uint8_t> bytes) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "signBytes",
                                 [&] { return formatText("%v sAlgorithm=%v", con.String(), algorithm); });
    const EVP_MD* md = digestFor(algorithm);
    if (!md) return fail(Error::fromText(formatText("Unsupported JWS signature algorithm %v", algorithm)));
    // RSA-PSS keys have a different base id, so they are refused here along with the other key
    // types.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return fail(Error::fromText("The signing key is not an RSA key"));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> signer(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    size_t length = 0;
    // `pctx` belongs to the digest context and is not freed here. The call with a null output only
    // asks for the largest signature size, for example 256 bytes for a 2048-bit key.
    if (!signer || EVP_DigestSignInit(signer.get(), &pctx, md, nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestSign(signer.get(), nullptr, &length, bytes.data(), bytes.size()) != 1)
        return fail(opensslError("RSA signing failed"));
    Bytes signature(length);
    if (EVP_DigestSign(signer.get(), signature.data(), &length, bytes.data(), bytes.size()) != 1)
        return fail(opensslError("RSA signing failed"));
    // The second call has stored the true length, which may be below the size asked for first.
    signature.resize(length);
    // A key whose private half does not belong to its public half signs garbage: check first.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> verifier(EVP_MD_CTX_new());
    // The verifier has its own context and overwrites `pctx` with its own key context, so the
    // padding must be set again.
    if (!verifier || EVP_DigestVerifyInit(verifier.get(), &pctx, md, nullptr, key) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_DigestVerify(verifier.get(), signature.data(), signature.size(), bytes.data(), bytes.size()) != 1)
        return fail(opensslError("RSA signature does not verify with the key's public exponent"));
    return signature;
}

Result<std::string> makeJWT(const vellamarConnection& con, std::string_view header, std::string_view payload,
                            std::string_view algorithm, EVP_PKEY* key) {
    auto leave = traceEnterLeave(con.hasTraceLog(), "makeJWT", [&] { return con.String(); });
    const std::string encodedHeader = base64UrlEncode(asBytes(header));
    const std::string encodedPayload = base64UrlEncode(asBytes(payload));
    // This text is both what gets signed and what is sent. Encoding the JSON a second time for the
    // output could yield other bytes, and the signature would no longer match. The header and
    // `algorithm` arrive separately, so the caller must keep the algorithm named in the header in
    // step with the argument.
    const std::string unsignedJWT = encodedHeader + "." + encodedPayload;
    auto signature = signBytes(con, algorithm, key, asBytes(unsignedJWT));
    if (!signature) return fail(signature.error());
    if (con.hasDebugLog()) {
        debugLog(formatText("makeJWT: sHeader=%v", header));
        // The audience is the provider's token endpoint.
        debugLog(formatText("makeJWT: sPayload=%v", escapeControlCharacters(payload)));
        debugLog(formatText("makeJWT: sSignatureAlgorithm=%v", algorithm));
        debugLog("makeJWT: privkey=");
        debugLog(formatText("makeJWT: sEncodedHeader=%v", encodedHeader));
        debugLog(formatText("makeJWT: sEncodedPayload=%v", encodedPayload));
        debugLog(formatText("makeJWT: sUnsignedJWT=%v", unsignedJWT));
        // The signature appears by its length only, and its value and the finished token are
        // logged as empty, because the complete JWT is a credential that can be presented as it
        // stands.
        debugLog(formatText("makeJWT: len(abySignature)=%v bits=%v", signature->size(), signature->size() * 8));
        debugLog("makeJWT: sEncodedSignature=");
        debugLog("makeJWT: sOutput=");
    }
    return unsignedJWT + "." + base64UrlEncode(*signature);
}

}  // namespace vellamar::driver
