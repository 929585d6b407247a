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
// "fault NAME [kinds=K,...] [after=N] [more=N] [skip=N] [ms=N]" sets the reply fault (only for
// replies to the listed message kinds; the stall point, or the byte of a record changed; the
// length added, the bytes of a record repeated, or the value a record's byte is given; the first
// N replies it would hit sent as they are; the delay of `delay`) and prints "ok".
// "loadfault ROLE[:N] stall|logoff|count [after=N] [count=N]" (or "loadfault none") stalls or
// damages one session of a bulk load (UtilitySessions::setLoadFault) and prints "ok".
// --no-store acknowledges INSERTs without storing them; --lob-support and --sip make the
// database report multipart LOB parcels and statement information; --max-using-data sets the
// largest bound data of one message (the elicited chunk size plus 100); --receipt-delay-ms holds
// the receipt of each elicited chunk that is not the last; --lob-locators answers CLOB, XML and
// JSON columns with locators, which a later request can bind to read the text.
// --export-block-rows sets the rows of one block of a bulk export (default 1000); --export-no-spool
// makes the database report exports without spool; --refuse-export-session N refuses the N-th
// export session (from 1) that tries to join a control session. --export-fault stalls or damages
// one session of an export (see ExportFault): "blocks|logoff:stall|damage|count[:N]" for the N-th
// export session to ask for a block ("blocks:...:N:K": its answers from its K-th block request
// on), "control:stall|damage:TEXT" for the control session's request whose text holds TEXT
// ("logoff": its Logoff).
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
#include "testing/gateway/export_server.hpp"
#include "testing/gateway/gateway.hpp"
#include "testing/gateway/ldap_jwt_server.hpp"
#include "testing/gateway/logon_server.hpp"
#include "testing/gateway/procedure_pieces.hpp"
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
                 "       [--export-block-rows N] [--export-no-spool] [--refuse-export-session N]\n"
                 "       [--export-fault blocks|logoff:stall|damage|count[:N[:K]] | control:stall|damage:TEXT]\n";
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

// "fault NAME [kinds=K,K...] [after=N] [more=N] [skip=N] [ms=N]" from standard input: the reply
// fault from now on.
std::optional<FaultScript> faultCommand(const std::string& line, FaultScript script) {
    std::istringstream words(line);
    std::string word, name;
    words >> word >> name;
    auto fault = faultNamed(name);
    if (!fault) return std::nullopt;
    script.fault = *fault;
    script.kinds.clear();
    script.skipReplies = 0;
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
        } else if (key == "skip") {
            value >> script.skipReplies;
        } else if (key == "ms") {
            long long ms = 0;
            value >> ms;
            script.delay = std::chrono::milliseconds(ms);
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

// Everything the options set before the emulator starts.
struct Settings {
    GatewayOptions opts;
    FaultScript script;
    ConfigScript config;
    bool withProxy = false;
    std::shared_ptr<LogonScript> logon = std::make_shared<LogonScript>();
    std::string keytab;
    bool havePort = false;
    IdentityProviderTrust idpTrust;
    bool haveIdpKey = false;
    bool store = true;
    size_t exportBlockRows = 1000;
    std::optional<ExportFault> exportFault;
    bool lobLocators = false;
    std::chrono::milliseconds receiptDelay{0};
    LoadingKnobs loadingKnobs;
};

// One command-line option: its name, whether the next argument is its value, and what it sets.
struct Option {
    std::string_view name;
    bool takesValue;
    void (*apply)(Settings& s, const std::string& value);
};

const Option kOptions[] = {
    {"--port", true,
     [](Settings& s, const std::string& v) {
         s.opts.port = static_cast<uint16_t>(std::stoul(v));
         s.havePort = true;
     }},
    {"--address", true, [](Settings& s, const std::string& v) { s.opts.address = v; }},
    {"--tls", false, [](Settings& s, const std::string&) { s.opts.tls = true; }},
    {"--cert", true, [](Settings& s, const std::string& v) { s.opts.certFile = v; }},
    {"--key", true, [](Settings& s, const std::string& v) { s.opts.keyFile = v; }},
    {"--delay-ms", true, [](Settings& s, const std::string& v) { s.script.delay = std::chrono::milliseconds(std::stoul(v)); }},
    {"--fault", true,
     [](Settings& s, const std::string& v) {
         auto fault = faultNamed(v);
         if (!fault) usage("unknown fault " + v);
         s.script.fault = *fault;
     }},
    {"--offers", true,
     [](Settings& s, const std::string& o) {
         ConfigScript& config = s.config;
         config.reportsTLS = o != "unreported";
         if (o == "both") config.offersLegacyPort = config.offersHTTPSPort = true;
         else if (o == "legacy") config.offersLegacyPort = true, config.offersHTTPSPort = false;
         else if (o == "https") config.offersLegacyPort = false, config.offersHTTPSPort = true;
         else if (o == "none") config.offersLegacyPort = config.offersHTTPSPort = false;
         else if (o != "unreported") usage("unknown offers " + o);
     }},
    {"--connect-proxy", false, [](Settings& s, const std::string&) { s.withProxy = true; }},
    {"--krb5-keytab", true, [](Settings& s, const std::string& v) { s.keytab = v; }},
    {"--krb5-logon-data", true,
     [](Settings& s, const std::string& m) {
         if (m == "ask") s.logon->krb5.askLogonData = true;
         else if (m == "skip") s.logon->krb5.askLogonData = false;
         else usage("unknown logon-data mode " + m);
     }},
    {"--nego", true,
     [](Settings& s, const std::string& m) {
         if (m == "krb5") s.logon->negoPolicy = nego::Policy::Krb5;
         else if (m == "vx2") s.logon->negoPolicy = nego::Policy::Vx2;
         else if (m == "ldap") s.logon->negoPolicy = nego::Policy::Ldap;
         else if (m == "reject") s.logon->negoPolicy = nego::Policy::Reject;
         else usage("unknown negotiation policy " + m);
     }},
    {"--idp-url", true, [](Settings& s, const std::string& v) { s.config.identityProviderURL = v; }},
    {"--idp-client-id", true, [](Settings& s, const std::string& v) { s.config.identityProviderClientID = v; }},
    {"--idp-scope", true, [](Settings& s, const std::string& v) { s.config.identityProviderScope = v; }},
    {"--idp-issuer", true, [](Settings& s, const std::string& v) { s.idpTrust.issuer = v; }},
    {"--idp-audience", true, [](Settings& s, const std::string& v) { s.idpTrust.audience = v; }},
    {"--idp-key", true,
     [](Settings& s, const std::string& v) {
         std::ifstream in(v, std::ios::binary);
         if (!in) usage("cannot read the identity provider's key file");
         s.idpTrust.publicKeyPem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         s.haveIdpKey = true;
     }},
    {"--export-block-rows", true, [](Settings& s, const std::string& v) { s.exportBlockRows = static_cast<size_t>(std::stoul(v)); }},
    {"--export-fault", true,
     [](Settings& s, const std::string& v) {
         s.exportFault = parseExportFault(v);
         if (!s.exportFault) usage("malformed --export-fault");
     }},
    {"--export-no-spool", false, [](Settings& s, const std::string&) { s.config.rushOutputNoSpool = true; }},
    {"--refuse-export-session", true,
     [](Settings& s, const std::string& v) { s.logon->refuseExportSession = static_cast<size_t>(std::stoul(v)); }},
    {"--no-store", false, [](Settings& s, const std::string&) { s.store = false; }},
    {"--lob-locators", false, [](Settings& s, const std::string&) { s.lobLocators = true; }},
    {"--lob-support", false, [](Settings& s, const std::string&) { s.config.lobSupport = true; }},
    {"--sip", false, [](Settings& s, const std::string&) { s.config.statementInfoSupport = true; }},
    {"--max-using-data", true,
     [](Settings& s, const std::string& v) { s.config.maxUsingDataSize = static_cast<uint32_t>(std::stoul(v)); }},
    {"--amps", true, [](Settings& s, const std::string& v) { s.config.ampCount = static_cast<uint16_t>(std::stoul(v)); }},
    {"--load-reject", true,
     [](Settings& s, const std::string& v) {
         std::stringstream list(v);
         for (std::string n; std::getline(list, n, ',');)
             if (!n.empty()) s.loadingKnobs.rejectRows.insert(static_cast<int32_t>(std::stol(n)));
     }},
    {"--load-reject-code", true,
     [](Settings& s, const std::string& v) { s.loadingKnobs.rejectCode = static_cast<uint16_t>(std::stoul(v)); }},
    {"--error-table-polls", true, [](Settings& s, const std::string& v) { s.loadingKnobs.errorTable1VisibleAtPoll = std::stoi(v); }},
    // VERDICT,SESSIONS: the database checks workloads and answers with these.
    {"--workload", true,
     [](Settings& s, const std::string& w) {
         const auto comma = w.find(',');
         s.config.checkWorkloadSupport = true;
         s.loadingKnobs.workloadVerdict = w.substr(0, comma);
         s.loadingKnobs.workloadSessions = comma == std::string::npos ? 0 : std::stoi(w.substr(comma + 1));
     }},
    {"--query-band", true, [](Settings& s, const std::string& v) { s.loadingKnobs.queryBand = v; }},
    {"--drop-busy", true, [](Settings& s, const std::string& v) { s.loadingKnobs.dropBusy = std::stoi(v); }},
    {"--receipt-delay-ms", true, [](Settings& s, const std::string& v) { s.receiptDelay = std::chrono::milliseconds(std::stoul(v)); }},
    {"--listen", true,
     [](Settings& s, const std::string& m) {
         if (m == "normal") s.opts.listen = ListenMode::Normal;
         else if (m == "refuse") s.opts.listen = ListenMode::Refuse;
         else if (m == "hang") s.opts.listen = ListenMode::HangConnect;
         else usage("unknown listen mode " + m);
     }},
};

Settings readOptions(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const Option* option = nullptr;
        for (const Option& o : kOptions)
            if (o.name == a) option = &o;
        if (!option) usage("unknown argument " + a);
        std::string value;
        if (option->takesValue) {
            if (i + 1 >= argc) usage("missing value for " + a);
            value = argv[++i];
        }
        option->apply(s, value);
    }
    if (!s.havePort) usage("--port is required");
    if (s.haveIdpKey) s.logon->ldapJwt.identityProvider = s.idpTrust;
    if (s.opts.certFile.empty() != s.opts.keyFile.empty()) usage("--cert and --key go together");
    return s;
}

// What the report lines on standard input read.
struct Recorded {
    Gateway& gateway;
    LogonRecord& logons;
    RequestEngine& engine;
};

// One line on standard input that prints what the emulator recorded.
struct Report {
    std::string_view line;
    void (*print)(const Recorded& r);
};

const Report kReports[] = {
    {"stats",
     [](const Recorded& r) {
         std::printf("accepted=%d closed=%d received=%zu\n", r.gateway.accepted(), r.gateway.closedByPeer(), r.gateway.receivedCount());
     }},
    {"procedures",
     [](const Recorded& r) {
         for (const auto& p : r.engine.procedures()) std::printf("%s\n", describeProcedure(p).c_str());
         std::printf("end\n");
     }},
    {"logons",
     [](const Recorded& r) {
         for (const auto& e : r.logons.events(kind::Connect)) {
             // The attribute records are binary: their texts show, the rest as dots.
             std::string attributes = e.clientAttributes;
             for (char& c : attributes)
                 if (c < 0x20 || c > 0x7e) c = '.';
             std::printf("connect user=%s mechanism=%s protected=%d principal=%s logondata=%s attributes=%s\n", e.user.c_str(),
                         e.mechanism.c_str(), e.wasProtected ? 1 : 0, e.principal.c_str(), e.logonData.c_str(), attributes.c_str());
         }
         std::printf("end\n");
     }},
    {"requests",
     [](const Recorded& r) {
         for (const auto& t : r.engine.requests()) std::printf("request %s\n", escaped(t).c_str());
         std::printf("end\n");
     }},
    {"elicited",
     [](const Recorded& r) {
         for (const auto& e : r.engine.elicited()) {
             std::string chunks;
             for (size_t n : e.chunks) chunks += (chunks.empty() ? "" : ",") + std::to_string(n);
             std::printf("elicited kind=%s name=%s token=%d size=%zu chunks=%s receipts=%zu prefix=%d complete=%d sha256=%s\n",
                         e.file ? "file" : "lob", escaped(e.name).c_str(), e.token, e.data.size(), chunks.c_str(), e.receipts,
                         e.lengthPrefix ? 1 : 0, e.complete ? 1 : 0, sha256Hex(e.data).c_str());
         }
         std::printf("end\n");
     }},
    {"rowcounts",
     [](const Recorded& r) {
         for (size_t n : r.engine.rowCounts()) std::printf("rows count=%zu\n", n);
         std::printf("end\n");
     }},
    {"rowmessages",
     [](const Recorded& r) {
         for (const auto& m : r.engine.rowMessages()) std::printf("rows count=%zu bytes=%zu\n", m.rows, m.bytes);
         std::printf("end\n");
     }},
    {"loads",
     [](const Recorded& r) {
         for (const auto& m : r.engine.loadMessages()) {
             std::string rows;
             for (int32_t n : m.rowNumbers) rows += (rows.empty() ? "" : ",") + std::to_string(n);
             std::printf("load connection=%d rows=%s\n", m.connection, rows.c_str());
         }
         std::printf("end\n");
     }},
    {"exports",
     [](const Recorded& r) {
         for (const auto& e : r.engine.exportRequests())
             std::printf("export connection=%d bytes=%zu statement=%llu block=%llu\n", e.connection, e.bytes,
                         static_cast<unsigned long long>(e.statement), static_cast<unsigned long long>(e.block));
         std::printf("end\n");
     }},
    {"exchanges",
     [](const Recorded& r) {
         for (const auto& e : r.engine.exchanges()) {
             std::printf("%s connection=%llu request=%u", e.kind.c_str(), static_cast<unsigned long long>(e.connection),
                         static_cast<unsigned>(e.request));
             if (e.kind == "start") std::printf(" left=%zu text=%s", e.leftPending, escaped(e.text).c_str());
             std::printf("\n");
         }
         std::printf("end\n");
     }},
    {"aborts",
     [](const Recorded& r) {
         for (uint16_t f : r.engine.abortFlavors()) std::printf("abort flavor=%u\n", static_cast<unsigned>(f));
         std::printf("end\n");
     }},
};

// One line from standard input: a fault to set from now on, or a report.
void answerLine(const std::string& line, Gateway& gateway, const FaultScript& script, const Recorded& recorded) {
    if (line.compare(0, 6, "fault ") == 0) {
        std::optional<FaultScript> next;
        try {
            next = faultCommand(line, script);
        } catch (const std::exception&) {
        }
        if (next) gateway.setFault(*next);
        std::printf("%s\n", next ? "ok" : "bad fault");
        std::fflush(stdout);
        return;
    }
    if (line.compare(0, 10, "loadfault ") == 0) {
        std::optional<std::optional<LoadFault>> next;
        try {
            next = parseLoadFault(line);
        } catch (const std::exception&) {
        }
        if (next) recorded.logons.utilitySessions().setLoadFault(*next);
        std::printf("%s\n", next ? "ok" : "bad loadfault");
        std::fflush(stdout);
        return;
    }
    for (const Report& report : kReports) {
        if (line == report.line) {
            report.print(recorded);
            std::fflush(stdout);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = readOptions(argc, argv);
    auto record = std::make_shared<LogonRecord>();

    // The acceptor reads its keys from the keytab that the GSS-API library finds here; set before
    // any thread starts.
    if (!s.keytab.empty()) setenv("KRB5_KTNAME", (s.keytab.find(':') == std::string::npos ? "FILE:" + s.keytab : s.keytab).c_str(), 1);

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

    // A program may serve for hours: it counts what arrives instead of keeping a copy of it.
    s.opts.keepReceived = false;
    std::string error;
    auto gw = Gateway::start(s.opts, error);
    if (!gw) {
        std::cerr << "vellamar-gateway: " << error << "\n";
        return 1;
    }
    gw->setFault(s.script);
    ConfigScript& config = s.config;
    config.mechanismParcels.push_back(vx2MechanismParcel());  // VX2 logon for the user table's "guest"
    config.mechanismParcels.push_back(ldapMechanismParcel());  // LDAP for the directory's "ldapuser"
    config.mechanismParcels.push_back(jwtMechanismParcel());   // JWT signed with the emulator's test key
    if (!s.keytab.empty()) {
        config.mechanismParcels.push_back(krb5MechanismParcel());    // Kerberos through the keytab's service
        config.mechanismParcels.push_back(vxnegoMechanismParcel());  // negotiation under --nego
    }
    gw->setConfig(config);
    installLogonHandlers(*gw, std::shared_ptr<const LogonScript>(s.logon), record);
    auto engine = std::make_shared<RequestEngine>();
    engine->setStoring(s.store);
    engine->setExportBlockRows(s.exportBlockRows);
    engine->setLobLocators(s.lobLocators);
    engine->setReceiptDelay(s.receiptDelay);
    engine->setUtilitySessions(&record->utilitySessions());
    engine->setLoadingKnobs(s.loadingKnobs);
    installRequestEngine(*gw, engine);
    if (s.exportFault) installExportFault(*gw, engine, logonHandlers(s.logon, record)[kind::Logoff], *s.exportFault);
    std::unique_ptr<ConnectProxy> proxy;
    if (s.withProxy) {
        proxy = ConnectProxy::start(s.opts.address, ProxyAnswer::Tunnel, s.opts.address, gw->port(), error);
        if (!proxy) {
            std::cerr << "vellamar-gateway: " << error << "\n";
            return 1;
        }
    }
    std::printf("%u\n", static_cast<unsigned>(gw->port()));
    if (proxy) std::printf("%u\n", static_cast<unsigned>(proxy->port()));
    std::fflush(stdout);

    std::thread stdinWatch([g = gw.get(), record, script = s.script, engine] {
        const Recorded recorded{*g, *record, *engine};
        std::string line;
        char buf[256];
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) {
            line.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = line.find('\n')) != std::string::npos) {
                answerLine(line.substr(0, nl), *g, script, recorded);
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
