// vellamar-gateway: the gateway emulator as a program.
//
//   vellamar-gateway --port 0 [--address 127.0.0.N] [--tls] [--cert FILE --key FILE]
//                    [--fault none|silence|noreply|closemid|split|delay|reset|stallmid|longer|duplicate|repeatrecord|recordbyte]
//                    [--delay-ms N]
//                    [--listen normal|refuse|hang] [--offers both|legacy|https|none|unreported]
//                    [--connect-proxy] [--krb5-keytab FILE] [--krb5-logon-data ask|skip]
//                    [--nego krb5|vx2|ldap|reject]
//                    [--idp-url URL --idp-client-id ID [--idp-scope S]]
//                    [--idp-issuer I --idp-audience A --idp-key PUBLIC-KEY-PEM]
//                    [--no-store] [--lob-support] [--lob-locators] [--sip] [--max-using-data N] [--receipt-delay-ms N]
//
// With --krb5-keytab the emulator also offers KRB5 and VXNEGO and accepts Kerberos logons for
// any service principal of that keytab (the realm comes from KRB5_CONFIG as usual).
// --krb5-logon-data says whether the Kerberos acceptor asks for the logon-data token; --nego what
// a VXNEGO negotiation ends in: the named mechanism selected, or the negotiation rejected.
// --idp-url, --idp-client-id and --idp-scope are the identity-provider settings the gateway
// configuration advertises (each sent only when given); with --idp-key the JWT logon also accepts
// RS256/384/512 tokens of that provider whose issuer and audience are the given ones.
//
// Prints the port it listens on as one line on standard output (with --connect-proxy a second
// line with the port of a CONNECT proxy that tunnels to it), then serves until standard input
// closes or it receives SIGTERM (or SIGINT). A line "stats" on standard input prints
// "accepted=N closed=N received=N" (connections accepted, connections ended, messages received);
// a line "logons" prints one line per Connect received so far:
// "connect user=U mechanism=M protected=0|1 principal=P logondata=D attributes=T" (no password;
// T is the client-attributes parcel with every byte outside printable ASCII as ".", last because it
// may hold blanks); a line
// "fault NAME [kinds=K,...] [after=N] [more=N]" sets the reply fault (only for replies to the
// listed message kinds; the stall point, or the byte of a record changed; the length added, the
// bytes of a record repeated, or the value a record's byte is given) and prints "ok".
// --no-store acknowledges INSERTs without storing them; --lob-support and --sip make the
// database report multipart LOB parcels and statement information; --max-using-data sets the
// largest bound data of one message (the elicited chunk size plus 100); --receipt-delay-ms holds
// the receipt of each elicited chunk that is not the last; --lob-locators answers CLOB, XML and
// JSON columns with locators, which a later request can bind to read the text.
// --export-block-rows sets the rows of one block of a bulk export (default 1000); --export-no-spool
// makes the database report exports without spool; --refuse-export-session N refuses the N-th
// export session (from 1) that tries to join a control session.
// A line "exports" prints one line "export connection=C bytes=N statement=S block=B" per block
// request of an export session (block 0: none was handed out), then "end".
// A line "requests" prints one line "request TEXT" per request received (backslashes, line
// feeds and carriage returns escaped as \\, \n, \r); "elicited" one line per elicited upload,
// "elicited kind=file|lob name=NAME token=T size=N chunks=A,B,... receipts=N prefix=0|1
// complete=0|1 sha256=HEX"; "aborts" one line "abort flavor=F" per Abort; "rowcounts"
// one line "rows count=N" per request (its rows of values); "rowmessages" the same lines with
// " bytes=B" added, the size of the request's message; "procedures" one line per
// stored-procedure text joined from its pieces (describeProcedure); "exchanges" one line per
// Start, Continue, Cancel and Abort in order, "KIND connection=C request=N[ left=P text=TEXT]" (P:
// parcels of the connection's earlier response neither fetched nor cancelled). Each list
// ends with "end".
#include <signal.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "testing/gateway/connect_proxy.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"
#include "testing/gateway/logon_server.hpp"
#include "testing/gateway/bulk_loading.hpp"
#include "testing/gateway/request_engine.hpp"

using namespace vellamar::gateway;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "vellamar-gateway: " << why << "\n"
              << "usage: vellamar-gateway --port N [--address A] [--tls] [--cert F --key F] [--fault F] [--delay-ms N] [--listen M]"
                 " [--offers O] [--connect-proxy] [--krb5-keytab F] [--krb5-logon-data ask|skip]"
                 " [--nego krb5|vx2|ldap|reject] [--idp-url U --idp-client-id C [--idp-scope S]]"
                 " [--idp-issuer I --idp-audience A --idp-key F]"
                 " [--no-store] [--lob-support] [--lob-locators] [--sip] [--max-using-data N] [--receipt-delay-ms N]\n"
                 "       [--amps N] [--load-reject N,N...] [--load-reject-code N] [--error-table-polls K] [--drop-busy N]\n"
                 "       [--workload VERDICT,SESSIONS] [--query-band TEXT]\n"
                 "       [--export-block-rows N] [--export-no-spool] [--refuse-export-session N]\n";
    std::exit(2);
}

std::optional<Fault> faultNamed(const std::string& f) {
    if (f == "none") return Fault::None;
    if (f == "silence") return Fault::Silence;
    if (f == "noreply") return Fault::NoReply;
    if (f == "closemid") return Fault::CloseMidMessage;
    if (f == "split") return Fault::SplitWrites;
    if (f == "delay") return Fault::Delay;
    if (f == "reset") return Fault::Reset;
    if (f == "stallmid") return Fault::StallMidMessage;
    if (f == "longer") return Fault::LongerLength;
    if (f == "duplicate") return Fault::DuplicateReply;
    if (f == "repeatrecord") return Fault::RepeatInRecord;
    if (f == "recordbyte") return Fault::ChangeInRecord;
    return std::nullopt;
}

// "fault NAME [kinds=K,K...] [after=N] [more=N]" from standard input: the reply fault from now on.
std::optional<FaultScript> faultCommand(const std::string& line, FaultScript script) {
    std::istringstream words(line);
    std::string word, name;
    words >> word >> name;
    auto fault = faultNamed(name);
    if (!fault) return std::nullopt;
    script.fault = *fault;
    script.kinds.clear();
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string key = word.substr(0, eq);
        std::istringstream value(word.substr(eq + 1));
        if (key == "kinds") {
            for (std::string k; std::getline(value, k, ',');) script.kinds.push_back(static_cast<uint8_t>(std::stoul(k)));
        } else if (key == "after") {
            value >> script.stallAfter;
        } else if (key == "more") {
            value >> script.lengthIncrease;
        } else {
            return std::nullopt;
        }
    }
    return script;
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\\') out += "\\\\";
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else out += ch;
    }
    return out;
}

std::string sha256(const vellamar::Bytes& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        hex += buf;
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    GatewayOptions opts;
    FaultScript script;
    ConfigScript config;
    bool withProxy = false;
    auto logon = std::make_shared<LogonScript>();
    auto record = std::make_shared<LogonRecord>();
    std::string keytab;
    bool havePort = false;
    IdentityProviderTrust idpTrust;
    bool haveIdpKey = false;
    bool store = true;
    size_t exportBlockRows = 1000;
    bool lobLocators = false;
    std::chrono::milliseconds receiptDelay{0};
    LoadingKnobs loadingKnobs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + a);
            return argv[++i];
        };
        if (a == "--port") {
            opts.port = static_cast<uint16_t>(std::stoul(value()));
            havePort = true;
        } else if (a == "--address") {
            opts.address = value();
        } else if (a == "--tls") {
            opts.tls = true;
        } else if (a == "--cert") {
            opts.certFile = value();
        } else if (a == "--key") {
            opts.keyFile = value();
        } else if (a == "--delay-ms") {
            script.delay = std::chrono::milliseconds(std::stoul(value()));
        } else if (a == "--fault") {
            std::string f = value();
            auto fault = faultNamed(f);
            if (!fault) usage("unknown fault " + f);
            script.fault = *fault;
        } else if (a == "--offers") {
            std::string o = value();
            config.reportsTLS = o != "unreported";
            if (o == "both") config.offersLegacyPort = config.offersHTTPSPort = true;
            else if (o == "legacy") config.offersLegacyPort = true, config.offersHTTPSPort = false;
            else if (o == "https") config.offersLegacyPort = false, config.offersHTTPSPort = true;
            else if (o == "none") config.offersLegacyPort = config.offersHTTPSPort = false;
            else if (o != "unreported") usage("unknown offers " + o);
        } else if (a == "--connect-proxy") {
            withProxy = true;
        } else if (a == "--krb5-keytab") {
            keytab = value();
        } else if (a == "--krb5-logon-data") {
            std::string m = value();
            if (m == "ask") logon->krb5.askLogonData = true;
            else if (m == "skip") logon->krb5.askLogonData = false;
            else usage("unknown logon-data mode " + m);
        } else if (a == "--nego") {
            std::string m = value();
            if (m == "krb5") logon->negoPolicy = nego::Policy::Krb5;
            else if (m == "vx2") logon->negoPolicy = nego::Policy::Vx2;
            else if (m == "ldap") logon->negoPolicy = nego::Policy::Ldap;
            else if (m == "reject") logon->negoPolicy = nego::Policy::Reject;
            else usage("unknown negotiation policy " + m);
        } else if (a == "--idp-url") {
            config.identityProviderURL = value();
        } else if (a == "--idp-client-id") {
            config.identityProviderClientID = value();
        } else if (a == "--idp-scope") {
            config.identityProviderScope = value();
        } else if (a == "--idp-issuer") {
            idpTrust.issuer = value();
        } else if (a == "--idp-audience") {
            idpTrust.audience = value();
        } else if (a == "--idp-key") {
            std::ifstream in(value(), std::ios::binary);
            if (!in) usage("cannot read the identity provider's key file");
            idpTrust.publicKeyPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            haveIdpKey = true;
        } else if (a == "--export-block-rows") {
            exportBlockRows = static_cast<size_t>(std::stoul(value()));
        } else if (a == "--export-no-spool") {
            config.rushOutputNoSpool = true;
        } else if (a == "--refuse-export-session") {
            logon->refuseExportSession = static_cast<size_t>(std::stoul(value()));
        } else if (a == "--no-store") {
            store = false;
        } else if (a == "--lob-locators") {
            lobLocators = true;
        } else if (a == "--lob-support") {
            config.lobSupport = true;
        } else if (a == "--sip") {
            config.statementInfoSupport = true;
        } else if (a == "--max-using-data") {
            config.maxUsingDataSize = static_cast<uint32_t>(std::stoul(value()));
        } else if (a == "--amps") {
            config.ampCount = static_cast<uint16_t>(std::stoul(value()));
        } else if (a == "--load-reject") {
            std::stringstream list(value());
            for (std::string n; std::getline(list, n, ',');)
                if (!n.empty()) loadingKnobs.rejectRows.insert(static_cast<int32_t>(std::stol(n)));
        } else if (a == "--load-reject-code") {
            loadingKnobs.rejectCode = static_cast<uint16_t>(std::stoul(value()));
        } else if (a == "--error-table-polls") {
            loadingKnobs.errorTable1VisibleAtPoll = std::stoi(value());
        } else if (a == "--workload") {
            // VERDICT,SESSIONS: the database checks workloads and answers with these.
            const std::string w = value();
            const auto comma = w.find(',');
            config.checkWorkloadSupport = true;
            loadingKnobs.workloadVerdict = w.substr(0, comma);
            loadingKnobs.workloadSessions = comma == std::string::npos ? 0 : std::stoi(w.substr(comma + 1));
        } else if (a == "--query-band") {
            loadingKnobs.queryBand = value();
        } else if (a == "--drop-busy") {
            loadingKnobs.dropBusy = std::stoi(value());
        } else if (a == "--receipt-delay-ms") {
            receiptDelay = std::chrono::milliseconds(std::stoul(value()));
        } else if (a == "--listen") {
            std::string m = value();
            if (m == "normal") opts.listen = ListenMode::Normal;
            else if (m == "refuse") opts.listen = ListenMode::Refuse;
            else if (m == "hang") opts.listen = ListenMode::HangConnect;
            else usage("unknown listen mode " + m);
        } else {
            usage("unknown argument " + a);
        }
    }
    if (!havePort) usage("--port is required");
    if (haveIdpKey) logon->ldapJwt.identityProvider = idpTrust;
    if (opts.certFile.empty() != opts.keyFile.empty()) usage("--cert and --key go together");

    // The acceptor reads its keys from the keytab that the GSS-API library finds here; set before
    // any thread starts.
    if (!keytab.empty()) setenv("KRB5_KTNAME", (keytab.find(':') == std::string::npos ? "FILE:" + keytab : keytab).c_str(), 1);

    // Signals are taken by sigwait below; every thread started later inherits the mask. A parent
    // that started us with the stop signals ignored (a shell's background job) would have them
    // discarded before sigwait could take them.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::string error;
    auto gw = Gateway::start(opts, error);
    if (!gw) {
        std::cerr << "vellamar-gateway: " << error << "\n";
        return 1;
    }
    gw->setFault(script);
    config.mechanismParcels.push_back(vx2MechanismParcel());  // VX2 logon for the user table's "guest"
    config.mechanismParcels.push_back(ldapMechanismParcel());  // LDAP for the directory's "ldapuser"
    config.mechanismParcels.push_back(jwtMechanismParcel());   // JWT signed with the emulator's test key
    if (!keytab.empty()) {
        config.mechanismParcels.push_back(krb5MechanismParcel());    // Kerberos through the keytab's service
        config.mechanismParcels.push_back(vxnegoMechanismParcel());  // negotiation under --nego
    }
    gw->setConfig(config);
    installLogonHandlers(*gw, std::shared_ptr<const LogonScript>(logon), record);
    auto engine = std::make_shared<RequestEngine>();
    engine->setStoring(store);
    engine->setExportBlockRows(exportBlockRows);
    engine->setLobLocators(lobLocators);
    engine->setReceiptDelay(receiptDelay);
    engine->setUtilitySessions(&record->utilitySessions());
    engine->setLoadingKnobs(loadingKnobs);
    installRequestEngine(*gw, engine);
    std::unique_ptr<ConnectProxy> proxy;
    if (withProxy) {
        proxy = ConnectProxy::start(opts.address, ProxyAnswer::Tunnel, opts.address, gw->port(), error);
        if (!proxy) {
            std::cerr << "vellamar-gateway: " << error << "\n";
            return 1;
        }
    }
    std::printf("%u\n", static_cast<unsigned>(gw->port()));
    if (proxy) std::printf("%u\n", static_cast<unsigned>(proxy->port()));
    std::fflush(stdout);

    std::thread stdinWatch([g = gw.get(), record, script, engine] {
        std::string line;
        char buf[256];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) {
            line.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = line.find('\n')) != std::string::npos) {
                if (line.compare(0, nl, "stats") == 0) {
                    std::printf("accepted=%d closed=%d received=%zu\n", g->accepted(), g->closedByPeer(), g->received().size());
                    std::fflush(stdout);
                } else if (line.compare(0, 6, "fault ") == 0) {
                    std::optional<FaultScript> next;
                    try {
                        next = faultCommand(line.substr(0, nl), script);
                    } catch (const std::exception&) {
                    }
                    if (next) g->setFault(*next);
                    std::printf("%s\n", next ? "ok" : "bad fault");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "procedures") == 0) {
                    for (const auto& p : engine->procedures()) std::printf("%s\n", describeProcedure(p).c_str());
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "logons") == 0) {
                    for (const auto& e : record->events(kind::Connect)) {
                        // The attribute records are binary: their texts show, the rest as dots.
                        std::string attributes = e.clientAttributes;
                        for (char& c : attributes)
                            if (c < 0x20 || c > 0x7e) c = '.';
                        std::printf("connect user=%s mechanism=%s protected=%d principal=%s logondata=%s attributes=%s\n",
                                    e.user.c_str(), e.mechanism.c_str(), e.wasProtected ? 1 : 0, e.principal.c_str(),
                                    e.logonData.c_str(), attributes.c_str());
                    }
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "requests") == 0) {
                    for (const auto& r : engine->requests()) std::printf("request %s\n", escaped(r).c_str());
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "elicited") == 0) {
                    for (const auto& e : engine->elicited()) {
                        std::string chunks;
                        for (size_t n : e.chunks) chunks += (chunks.empty() ? "" : ",") + std::to_string(n);
                        std::printf("elicited kind=%s name=%s token=%d size=%zu chunks=%s receipts=%zu prefix=%d complete=%d sha256=%s\n",
                                    e.file ? "file" : "lob", escaped(e.name).c_str(), e.token, e.data.size(), chunks.c_str(),
                                    e.receipts, e.lengthPrefix ? 1 : 0, e.complete ? 1 : 0, sha256(e.data).c_str());
                    }
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "rowcounts") == 0) {
                    for (size_t n : engine->rowCounts()) std::printf("rows count=%zu\n", n);
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "rowmessages") == 0) {
                    for (const auto& m : engine->rowMessages()) std::printf("rows count=%zu bytes=%zu\n", m.rows, m.bytes);
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "loads") == 0) {
                    for (const auto& m : engine->loadMessages()) {
                        std::string rows;
                        for (int32_t n : m.rowNumbers) rows += (rows.empty() ? "" : ",") + std::to_string(n);
                        std::printf("load connection=%d rows=%s\n", m.connection, rows.c_str());
                    }
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "exports") == 0) {
                    for (const auto& e : engine->exportRequests())
                        std::printf("export connection=%d bytes=%zu statement=%llu block=%llu\n", e.connection, e.bytes,
                                    static_cast<unsigned long long>(e.statement), static_cast<unsigned long long>(e.block));
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "exchanges") == 0) {
                    for (const auto& e : engine->exchanges()) {
                        std::printf("%s connection=%llu request=%u", e.kind.c_str(), static_cast<unsigned long long>(e.connection),
                                    static_cast<unsigned>(e.request));
                        if (e.kind == "start") std::printf(" left=%zu text=%s", e.leftPending, escaped(e.text).c_str());
                        std::printf("\n");
                    }
                    std::printf("end\n");
                    std::fflush(stdout);
                } else if (line.compare(0, nl, "aborts") == 0) {
                    for (uint16_t f : engine->abortFlavors()) std::printf("abort flavor=%u\n", static_cast<unsigned>(f));
                    std::printf("end\n");
                    std::fflush(stdout);
                }
                line.erase(0, nl + 1);
            }
        }
        ::kill(::getpid(), SIGTERM);
    });
    stdinWatch.detach();

    sigset_t wait;
    sigemptyset(&wait);
    sigaddset(&wait, SIGTERM);
    sigaddset(&wait, SIGINT);
    int sig = 0;
    sigwait(&wait, &sig);
    if (proxy) proxy->stop();
    gw->stop();
    return 0;
}
