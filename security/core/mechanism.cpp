/*
 * Keeps the table of known security mechanisms and creates contexts from it. The records, with
 * their properties, OIDs and default QOPs, are built once on first use and are read-only
 * afterwards, so lookups take no lock. The functions that construct contexts are held apart in a
 * registry that can change at run time and is guarded by a mutex. newSecContext needs both a
 * record and a registered maker, so registration has to come before the first context of that
 * mechanism. buildTrailer encodes a record's OID and legacy QOP for the end of a first token.
 */
#include "security/core/mechanism.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace vellamar::security {

namespace {

// Derives the flag word from the properties, so it has to run after a record's last property is
// set; buildRecords does so in its final loop.
uint32_t servicesOf(const mechanismProperties& p) {
    uint32_t s = 0;
    if (p.DelegateCredentials) s |= ctxflag::kDeleg;
    if (p.MutualAuthentication) s |= ctxflag::kMutual;
    if (p.ReplayDetection) s |= ctxflag::kReplay;
    if (p.OutOfSequenceDetection) s |= ctxflag::kSequence;
    if (p.ConfidentialityDesired) s |= ctxflag::kConf;
    if (p.IntegrityDesired) s |= ctxflag::kInteg;
    if (p.AnonymousAuthentication) s |= ctxflag::kAnon;
    return s;
}

mechanismProperties commonProperties() {
    mechanismProperties p;
    p.MechanismEnabled = true;
    p.ReplayDetection = true;
    p.OutOfSequenceDetection = true;
    p.ConfidentialityDesired = true;
    p.IntegrityDesired = true;
    return p;
}

mechanismInfo record(std::string name, std::string library, std::string prefix, std::string interface, std::string oid) {
    mechanismInfo m;
    m.mechName = std::move(name);
    m.libraryName = std::move(library);
    m.mechPrefix = std::move(prefix);
    m.interfaceType = std::move(interface);
    // The result is dereferenced directly, so every OID passed in must be well formed. Parsing
    // also has to precede the next line, which moves the text away.
    m.mechOid = *parseOidString(oid);
    m.mechOidString = std::move(oid);
    m.mechProperties = commonProperties();
    return m;
}

// All parameters share one type, so swapped arguments still compile. The order here, with digest
// second, differs from that of the trailer, where digest follows padding.
algQOP legacyQop(uint64_t cipher, uint64_t digest, uint64_t keySize, uint64_t mode, uint64_t padding) {
    algQOP q;
    q.version = 1;
    q.cipher = cipher;
    q.digest = digest;
    q.keySize = keySize;
    q.mode = mode;
    q.padding = padding;
    return q;
}

// Keeps the order of the names and leaves out those that findExQop does not know. The record
// stores pointers, so the QOP entries must live as long as the records do.
void resolveDefaults(mechanismInfo& m, std::span<const std::string_view> names) {
    for (std::string_view n : names)
        if (const algQOPEx* q = findExQop(n)) m.defaultQOPs.push_back(q);
}

std::map<std::string, mechanismInfo, std::less<>> buildRecords() {
    mechanismInfo vx2 = record("VX2", "gssp2vx2", "VX2", "vellamar", "1.3.6.1.4.1.191.1.1012.1.1.9");
    vx2.mechProperties.MechanismRank = 20;
    vx2.mechProperties.MutualAuthentication = true;
    vx2.legacyQopCount = 1;
    vx2.legacyQopInfo = qopInfo{0, legacyQop(2, 4, 128, 4, 4)};
    resolveDefaults(vx2, gVx2DefaultQopsList());

    mechanismInfo ldap = record("LDAP", "gssp2ldap", "ldapv3", "custom", "1.3.6.1.4.1.191.1.1012.1.20");
    ldap.mechProperties.AuthenticationSupported = true;
    ldap.mechProperties.MechanismRank = 70;
    ldap.mechProperties.GenerateCredentialFromLogon = true;
    ldap.mechProperties.MutualAuthentication = true;
    ldap.mechProperties.CredentialIsUPN = true;
    ldap.legacyQopCount = 1;
    ldap.legacyQopInfo = qopInfo{0, legacyQop(1, 0, 128, 3, 0)};
    resolveDefaults(ldap, gLdapDefaultQopsList());

    mechanismInfo jwt = record("JWT", "gssp2jwt", "JWT", "custom", "1.3.6.1.4.1.28698.4.302.1.4");
    jwt.mechProperties.AuthenticationSupported = true;
    jwt.mechProperties.SingleSignOnSupported = true;
    jwt.mechProperties.MechanismRank = 30;
    jwt.mechProperties.GenerateCredentialFromLogon = true;
    jwt.mechProperties.JWTSkewTime = 300;
    jwt.mechProperties.JWTKeyCacheRefreshTime = 1440;
    jwt.mechProperties.JWTClientUseTls = true;
    jwt.mechProperties.JWTRestAPITimeLimit = 10;
    jwt.mechProperties.JWTRestAPIMaxTimeAllowed = 20;
    resolveDefaults(jwt, gJwtDefaultQopsList());

    mechanismInfo krb5 = record("KRB5", "gssp2gss", "gssp2gss", "gss", "1.2.840.113554.1.2.2");
    krb5.mechProperties.AuthenticationSupported = true;
    krb5.mechProperties.SingleSignOnSupported = true;
    krb5.mechProperties.MechanismRank = 40;
    krb5.mechProperties.MechanismIgnoresQop = true;
    krb5.mechProperties.GenerateCredentialFromLogon = true;
    krb5.mechProperties.DelegateCredentials = true;
    krb5.mechProperties.MutualAuthentication = true;
    krb5.mechProperties.LdapServerPort = 389;
    krb5.mechProperties.LdapClientReferrals = "off";
    krb5.mechProperties.LdapClientDeref = "never";
    krb5.mechProperties.LdapClientRebindAuth = true;
    krb5.mechProperties.LdapClientRandomDevice = "/dev/urandom";
    krb5.mechProperties.LdapClientMechanism = "simple";
    krb5.mechProperties.VellamarKeyTab = "/etc/vellamar.keytab";

    mechanismInfo nego = record("VXNEGO", "gssp2vxnego", "VXNEGO", "negotiate", "1.3.6.1.4.1.28698.4.302.1.3");
    nego.mechProperties.AuthenticationSupported = true;
    nego.mechProperties.AuthorizationSupported = true;
    nego.mechProperties.SingleSignOnSupported = true;
    nego.mechProperties.NegotiationSupported = true;
    nego.mechProperties.MechanismRank = 10;
    nego.mechProperties.GenerateCredentialFromLogon = true;
    nego.mechProperties.MutualAuthentication = true;
    // Copies the names while the other records are still intact; the loop below moves them out.
    nego.negotiatedMechs = {krb5.mechName, ldap.mechName, vx2.mechName};

    std::map<std::string, mechanismInfo, std::less<>> out;
    for (mechanismInfo* m : {&krb5, &vx2, &ldap, &nego, &jwt}) {
        m->desiredServices = servicesOf(m->mechProperties);
        // The key is copied before the record is moved from, because the map's pair constructs its
        // first member before its second.
        out.emplace(m->mechName, std::move(*m));
    }
    return out;
}

// Guards the maker registry. std::mutex is constant-initialised, so registration works even from
// another file's static initialiser.
std::mutex gMakersMutex;
// A function-local static exists by the time of the first call, whatever the initialisation order
// between files. Callers hold gMakersMutex while using the returned reference.
std::map<std::string, secContextMaker, std::less<>>& makers() {
    static std::map<std::string, secContextMaker, std::less<>> m;
    return m;
}

// Turns " ldap " into "LDAP", the form in which the records are keyed.
std::string normalisedName(std::string_view name) {
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!name.empty() && isSpace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && isSpace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    std::string out(name);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Initialised once even when threads race for the first call. The map is never changed, so
// pointers into it stay valid and may be handed out.
const std::map<std::string, mechanismInfo, std::less<>>& gMechanisms() {
    static const auto records = buildRecords();
    return records;
}

const std::map<std::string, std::string, std::less<>>& gMechOidsToNames() {
    static const auto names = [] {
        std::map<std::string, std::string, std::less<>> out;
        for (const auto& [name, m] : gMechanisms()) out.emplace(m.mechOidString, name);
        return out;
    }();
    return names;
}

// Matches exactly and returns null for an unknown name. Callers with free-form input have to
// normalise it first, as newSecContext does.
const mechanismInfo* findMechanism(std::string_view name) {
    const auto& all = gMechanisms();
    auto it = all.find(name);
    return it == all.end() ? nullptr : &it->second;
}

// Writes the mechanism OID, then the legacy QOP as a second OID if there is one, then a six-byte
// tail of count, total length and the value 1. An arc list that cannot be encoded fails the whole
// trailer, with no partial bytes returned.
BytesResult mechanismInfo::buildTrailer(VxgssLogger& logger) const {
    auto mechBody = encodeObjectIdentifierBody(mechOid);
    if (!mechBody) {
        vxDebug(logger, "buildTrailer: cannot encode mechanism OID %v", mechOidString);
        return {vxgssFail(major::kFailure, minor::kVx2TrailerFailed), {}};
    }
    Bytes out = makeASN1Value(0x06, *mechBody);
    if (legacyQopCount != 0 && legacyQopInfo) {
        const algQOP& q = legacyQopInfo->algQop;
        // The QOP travels as the arcs of an OID. For VX2 they are 0, 0, 2, 128, 4, 4, 4, 0, which
        // take 8 body bytes: the first two arcs share one and 128 needs two.
        const uint64_t arcs[] = {0, 0, q.cipher, q.keySize, q.mode, q.padding, q.digest,
                                 static_cast<uint64_t>(legacyQopInfo->mechQop)};
        auto qopBody = encodeObjectIdentifierBody(arcs);
        if (!qopBody) {
            vxDebug(logger, "buildTrailer: cannot encode legacy QOP %v", q);
            return {vxgssFail(major::kFailure, minor::kVx2TrailerFailed), {}};
        }
        Bytes qopOid = makeASN1Value(0x06, *qopBody);
        // Sets the application class in the tag, turning 0x06 into 0x46, so the QOP element can be
        // told from the mechanism OID before it.
        qopOid[0] |= 0x40;
        out.insert(out.end(), qopOid.begin(), qopOid.end());
    }
    // The length includes the tail itself, 1 + 4 + 1 bytes, and must be taken before the writer
    // extends out. For VX2 it is 15 for the mechanism OID, 10 for the QOP and 6, giving 31.
    const auto total = static_cast<uint32_t>(out.size() + 6);
    ByteWriter w(out);
    w.u8(legacyQopCount);
    w.u32(total);
    w.u8(1);
    return {{major::kComplete, minor::kLibSuccess, std::nullopt}, std::move(out)};
}

// Registering a name again replaces its maker. The name is stored as given, so it must already be
// upper case and free of outer spaces for newSecContext to find it.
void registerSecContextMaker(std::string_view mechName, secContextMaker maker) {
    std::lock_guard lock(gMakersMutex);
    makers()[std::string(mechName)] = maker;
}

NewSecContextResult newSecContext(VxgssLogger& logger, std::string_view mechName) {
    const std::string name = normalisedName(mechName);
    const mechanismInfo* mech = findMechanism(name);
    secContextMaker maker = nullptr;
    if (mech) {
        // The lock covers only the lookup and is released before the maker runs, so a maker may
        // itself use the registry without deadlock.
        std::lock_guard lock(gMakersMutex);
        auto it = makers().find(name);
        if (it != makers().end()) maker = it->second;
    }
    // An unknown name and a known mechanism without a maker get the same answer.
    if (!mech || !maker) {
        vxDebug(logger, "newSecContext() unsupported mechanism %s", mechName);
        if (logger.HasDebugLog()) logger.DebugLog(formatMajorStatusErrOnly(major::kBadMech));
        return {vxgssFail(major::kBadMech, minor::kLibMechIndex), nullptr};
    }
    vxDebug(logger, "newSecContext() supported mechanism %s", mechName);
    const mechanismProperties& p = mech->mechProperties;
    secContextInit init;
    init.mech = mech;
    init.logger = &logger;
    init.replay = p.ReplayDetection;
    init.sequence = p.OutOfSequenceDetection;
    if (name != kMechVX2) {
        // VX2 leaves confidentiality and integrity off in its state; the others copy them.
        init.conf = p.ConfidentialityDesired;
        init.integ = p.IntegrityDesired;
    }
    // Only LDAP has these two copied from its record; for the other mechanisms they keep the
    // defaults of secContextInit.
    if (name == kMechLDAP) {
        init.deleg = p.DelegateCredentials;
        init.mutual = p.MutualAuthentication;
    }
    auto context = maker(init);
    // A maker may decline by returning null, which the caller sees as an unsupported mechanism.
    if (!context) return {vxgssFail(major::kBadMech, minor::kLibMechIndex), nullptr};
    return {{}, std::move(context)};
}

}  // namespace vellamar::security
