// The driver's own escape functions: per-request options, the auto-commit mode, driver and
// session facts, and the checks that run over the options once the whole text is scanned.
#include <array>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "driver/core/decimal_parsers.hpp"
#include "driver/core/os_environment.hpp"
#include "driver/requests/escape_catalogue.hpp"
#include "driver/requests/escape_text.hpp"

namespace vellamar::driver::escape {

// Keeps the error in `err` for the caller and returns normally, so a handler still has to return
// some text after calling it. A second call replaces the first error. The message is moved into
// the error, and `cause` may be empty.
void EscapeCall::fail(std::string message, const std::optional<Error>& cause) {
    err = makeDriverError(session.errorOrigin(), cause, std::move(message));
}

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// ANSI transaction semantics: asked for, or left to the server and its default is ANSI.
bool ansiSemantics(const EscapeSession& s) {
    // Both comparisons are exact. With "DEFAULT" the server's setting decides and must be "A"; a
    // mode other than "ANSI" or "DEFAULT" gives false without asking the server's setting.
    const std::string tmode = s.paramTmode();
    return tmode == "ANSI" || (tmode == "DEFAULT" && s.configDefaultTransactionSemantics() == "A");
}

// Field and value are template arguments, so an instance such as
// `setFlag<&RequestOptions::m_bSendOnly, true>` is a plain function whose address fits the
// `answer` pointer of the key table. It yields empty text, since the key sets an option and has no
// fact to report.
template <bool RequestOptions::*Field, bool Value>
std::string setFlag(EscapeCall& c) {
    c.options.*Field = Value;
    return {};
}

// Looks up the bulk job by the query text between the parentheses. It takes `allArgs` rather than
// `a1()` because a query may contain commas, which would split it into several arguments; the
// catalogue row allows any argument count for the same reason.
std::string setFileExporter(EscapeCall& c) {
    // The first exporter found stays: a further call in the same request returns before its query
    // is even looked up.
    if (c.options.m_fileExporter) return {};
    EscapeBulkJob job = c.session.bulkJob(c.allArgs);
    if (job.kind == EscapeBulkJob::Kind::None) {
        c.fail(formatText("Escape function VELLAMAR_SET_FILE_EXPORTER is unable to retrieve the RushOutputManager "
                        "associated with the query '%v'",
                        c.allArgs));
    } else if (job.kind == EscapeBulkJob::Kind::RushOutput) {
        // Exporter and type are taken from the same job and belong together. A job of another kind
        // than RushOutput is accepted and leaves both options as they were.
        c.options.m_fileExporter = job.fileExporter;
        c.options.m_nFileExporterType = job.fileExporterType;
    }
    return {};
}

std::string socketInfo(EscapeCall& c) {
    const EscapeSession& s = c.session;
    return "socket orig=" + s.paramHost() + " local=" + s.localAddress() + " remote=" + s.remoteAddress() +
           " connectattempts=" + std::to_string(s.connectAttempts());
}

// One key of VELLAMAR_PROVIDE. `answer` is a bare function pointer, so the lambdas in the table
// must not capture anything; what they need comes from the call.
struct ProvideKey {
    std::string_view key;
    std::string (*answer)(EscapeCall&);
};

// Keys must be written in capitals, because `provide` turns the argument into capitals before
// comparing. Some answers read the options of the running request, so order in the text matters:
// LOB_SUPPORT after REQUEST_SCOPE_LOB_SUPPORT_OFF yields "false".
constexpr ProvideKey kProvideKeys[] = {
    {"HOST_ID", [](EscapeCall& c) { return std::to_string(c.session.hostID()); }},
    {"GOVERNED", [](EscapeCall& c) { return boolText(c.session.paramGovern()); }},
    {"LOCAL_PORT", [](EscapeCall& c) { return portFromAddr(c.session.localAddress()); }},
    {"RNP_ACTIVE", [](EscapeCall& c) { return boolText(c.session.rnpActive()); }},
    {"LOB_SUPPORT", [](EscapeCall& c) { return boolText(c.options.m_bUseLOB); }},
    {"REMOTE_PORT", [](EscapeCall& c) { return portFromAddr(c.session.remoteAddress()); }},
    {"SIP_SUPPORT", [](EscapeCall& c) { return boolText(c.options.m_bWantSIP); }},
    {"CONNECTION_ID", [](EscapeCall& c) { return c.session.connectionID(); }},
    {"LOCAL_ADDRESS", [](EscapeCall& c) { return hostFromAddr(c.session.localAddress()); }},
    {"GATEWAY_CONFIG", [](EscapeCall& c) { return c.session.gatewayConfigJSON(); }},
    {"REDRIVE_ACTIVE", [](EscapeCall& c) { return boolText(c.session.redriveActive()); }},
    {"REMOTE_ADDRESS",
     [](EscapeCall& c) { return c.session.connectedHostName() + "/" + hostFromAddr(c.session.remoteAddress()); }},
    {"CONFIG_RESPONSE", [](EscapeCall& c) { return c.session.configJSON(); }},
    {"TRANSACTION_MODE", [](EscapeCall& c) { return std::string(ansiSemantics(c.session) ? "ANSI" : "VELL"); }},
    {"JAVA_CHARSET_NAME", [](EscapeCall&) { return std::string("UTF8"); }},
    {"ORIGINAL_HOSTNAME", [](EscapeCall& c) { return c.session.paramHost(); }},
    {"DEFAULT_CONNECTION", [](EscapeCall&) { return std::string("false"); }},
    {"USES_CHECK_WORKLOAD",
     [](EscapeCall& c) {
         // Support on the server is required, and with it either governing or fail-fast support.
         // With workload support 1, governing off and fail-fast support 0 the answer is "false";
         // turning governing on makes it "true".
         const EscapeSession& s = c.session;
         return boolText(s.configCheckWorkloadSupport() != 0 &&
                         (s.paramGovern() || s.configVXWMFailFastSupport() != 0));
     }},
    {"SESSION_CHARSET_CODE", [](EscapeCall&) { return std::string("191"); }},
    {"SESSION_CHARSET_NAME", [](EscapeCall&) { return std::string("UTF8"); }},
    {"REQUEST_SCOPE_SEND_ONLY", setFlag<&RequestOptions::m_bSendOnly, true>},
    {"REQUEST_SCOPE_RECEIVE_ONLY", setFlag<&RequestOptions::m_bReceiveOnly, true>},
    {"REQUEST_SCOPE_REFRESH_RSMD",
     [](EscapeCall& c) {
         // This is the same option that VELLAMAR_RPO sets, so whichever of the two runs last in
         // the request decides.
         c.options.m_byRPO = 'B';
         return std::string();
     }},
    {"REQUEST_SCOPE_COLUMN_NAME_OFF", setFlag<&RequestOptions::m_bColumnName, false>},
    {"REQUEST_SCOPE_LOB_SUPPORT_OFF", setFlag<&RequestOptions::m_bUseLOB, false>},
    {"REQUEST_SCOPE_SIP_SUPPORT_OFF",
     [](EscapeCall& c) {
         // Both options are cleared together. SIP_SUPPORT reports `m_bWantSIP` alone, so it
         // answers "false" from here on.
         c.options.m_bWantSIP = false;
         c.options.m_bSendSIP = false;
         return std::string();
     }},
};

// Searches the table from the top and runs the first match. The error message quotes the argument
// as it was written, not in capitals.
std::string provide(EscapeCall& c) {
    const std::string key = toUpperAscii(c.a1());
    for (const ProvideKey& k : kProvideKeys)
        if (k.key == key) return k.answer(c);
    c.fail(formatText("Unrecognized argument %v for escape function VELLAMAR_PROVIDE", c.a1()));
    return {};
}

using O = RequestOptions;

// What a driver function that only sets a request option does with it.
enum class Sets { nothing, on, off, text, number, byte, delimiter };

using OptionField =
    std::variant<std::monostate, bool O::*, std::string O::*, uint32_t O::*, uint64_t O::*, uint8_t O::*>;

// One of the driver's functions: a handler of its own, or the option it sets.
struct DriverFunction {
    std::string_view name;
    ArgCounts counts;
    // Used when `sets` is `nothing`; for the other values `catalogueOf` puts a generated handler
    // in its place and this one stays null.
    std::string (*handler)(EscapeCall&) = nullptr;
    Sets sets = Sets::nothing;
    // Must hold the pointer type that `sets` calls for: bool for on and off, string for text and
    // delimiter, uint8_t for byte, and one of the two wider integers for number. `fieldOf` relies
    // on this without a check, so rows are best made with the helpers below, which keep the two in
    // step.
    OptionField field{};
};

constexpr DriverFunction flagOn(std::string_view name, bool O::*field) { return {name, {0}, nullptr, Sets::on, field}; }
constexpr DriverFunction flagOff(std::string_view name, bool O::*field) {
    return {name, {0}, nullptr, Sets::off, field};
}
constexpr DriverFunction textOption(std::string_view name, std::string O::*field) {
    return {name, {1}, nullptr, Sets::text, field};
}
// N can be uint32_t or uint64_t, the two widths that `OptionField` has for numbers; `setOption`
// finds out later which one the row holds.
template <typename N>
constexpr DriverFunction numberOption(std::string_view name, N O::*field) {
    return {name, {1}, nullptr, Sets::number, field};
}
constexpr DriverFunction byteOption(std::string_view name, uint8_t O::*field) {
    return {name, {1}, nullptr, Sets::byte, field};
}
// Differs from `textOption` in that the argument passes through `validateFieldDelimiter` before it
// is stored.
constexpr DriverFunction delimiterOption(std::string_view name, std::string O::*field) {
    return {name, {1}, nullptr, Sets::delimiter, field};
}

// In the order in which they are tried, after the scalar functions.
constexpr DriverFunction kDriverFunctionRows[] = {
    {"VELLAMAR_AMP_COUNT", {0}, [](EscapeCall& c) { return std::to_string(c.session.configAMPCount()); }},
    {"VELLAMAR_AUTOCOMMIT_OFF", {0},
     [](EscapeCall& c) {
         // Acts on the session during the scan, not on the options of this request. A failure
         // later in the text does not undo it here.
         c.session.setAutoCommit(false);
         return std::string();
     }},
    {"VELLAMAR_AUTOCOMMIT_ON", {0},
     [](EscapeCall& c) {
         c.session.setAutoCommit(true);
         return std::string();
     }},
    {"VELLAMAR_AUTOCOMMIT", {0}, [](EscapeCall& c) { return boolText(c.session.autoCommit()); }},
    flagOn("VELLAMAR_BYPASS_TX_COMMANDS", &O::m_bBypassTxCommands),
    flagOn("VELLAMAR_COMMIT", &O::m_bCommitRequest),
    {"VELLAMAR_DATABASE_VERSION", {0}, [](EscapeCall& c) { return c.session.configDatabaseVersion(); }},
    {"VELLAMAR_DRIVER_VERSION", {0}, [](EscapeCall&) { return versionNumber(); }},
    flagOn("VELLAMAR_FAILFAST", &O::m_bFailFast),
    flagOff("VELLAMAR_FAKE_RESULT_SETS_OFF", &O::m_bFakeResultSets),
    flagOn("VELLAMAR_FAKE_RESULT_SETS", &O::m_bFakeResultSets),
    {"VELLAMAR_GETLOGLEVEL", {0}, [](EscapeCall& c) { return std::to_string(c.session.paramLog()); }},
    {"VELLAMAR_LIB_RUNTIME", {0}, [](EscapeCall& c) { return c.session.libRuntime(); }},
    flagOff("VELLAMAR_GOVERN_OFF", &O::m_bIsGoverned),
    flagOn("VELLAMAR_GOVERN_ON", &O::m_bIsGoverned),
    flagOn("VELLAMAR_LOGON_SEQUENCE_NUMBER", &O::m_bLSN),
    flagOff("VELLAMAR_MANAGE_ERROR_TABLES_OFF", &O::m_bManageErrorTables),
    flagOn("VELLAMAR_MANAGE_ERROR_TABLES_ON", &O::m_bManageErrorTables),
    flagOn("VELLAMAR_NATIVESQL", &O::m_bNoExecute),
    flagOff("VELLAMAR_POSIXLT_OFF", &O::m_bPOSIXlt),
    flagOn("VELLAMAR_POSIXLT_ON", &O::m_bPOSIXlt),
    {"VELLAMAR_PROGRAM_NAME", {0}, [](EscapeCall& c) { return c.session.programName(); }},
    flagOn("VELLAMAR_SEND_RUN_STARTUP_PARCEL", &O::m_bSendRunStartupParcel),
    {"VELLAMAR_SESSION_NUMBER", {0}, [](EscapeCall& c) { return std::to_string(c.session.sessionNumber()); }},
    flagOn("VELLAMAR_UNTRUSTED", &O::m_bUntrusted),
    flagOff("VELLAMAR_VALUES_OFF", &O::m_bVellamarValues),
    flagOn("VELLAMAR_VALUES_ON", &O::m_bVellamarValues),
    textOption("VELLAMAR_ERROR_TABLE_1_SUFFIX", &O::m_sErrorTable1Suffix),
    textOption("VELLAMAR_ERROR_TABLE_2_SUFFIX", &O::m_sErrorTable2Suffix),
    textOption("VELLAMAR_ERROR_TABLE_DATABASE", &O::m_sErrorTableDatabase),
    flagOn("VELLAMAR_GET_ERRORS", &O::m_bGetErrors),
    flagOn("VELLAMAR_GET_WARNINGS", &O::m_bGetWarnings),
    flagOn("VELLAMAR_REQUIRE_RUSHFILL", &O::m_bRequireRushFill),
    flagOn("VELLAMAR_TRY_RUSHFILL", &O::m_bTryRushFill),
    flagOn("VELLAMAR_REQUIRE_RUSHOUTPUT", &O::m_bRequireRushOutput),
    flagOn("VELLAMAR_TRY_RUSHOUTPUT", &O::m_bTryRushOutput),
    numberOption("VELLAMAR_ERROR_QUERY_COUNT", &O::m_uErrorQueryCount),
    numberOption("VELLAMAR_ERROR_QUERY_INTERVAL", &O::m_uErrorQueryInterval),
    textOption("VELLAMAR_READ_CSV", &O::m_sCSVPathName),
    {"VELLAMAR_WRITE_CSV", {1},
     [](EscapeCall& c) {
         // Type 1 marks the path as coming from this function; the post-scan checks use it to name
         // the function when the file cannot be written.
         c.options.m_sExportPathName = c.a1();
         c.options.m_nFileExporterType = 1;
         return std::string();
     }},
    delimiterOption("VELLAMAR_FIELD_SEP", &O::m_sFieldSeparator),
    delimiterOption("VELLAMAR_FIELD_QUOTE", &O::m_sFieldQuote),
    {"VELLAMAR_SET_FILE_EXPORTER", {kAnyCount}, setFileExporter},
    numberOption("VELLAMAR_SESSIONS", &O::m_uSessions),
    {"VELLAMAR_ROLLBACK", {0},
     [](EscapeCall& c) {
         // Sets the same option as VELLAMAR_BYPASS_TX_COMMANDS and also yields the command itself,
         // which differs by transaction semantics: ROLLBACK for ANSI, ABORT otherwise.
         c.options.m_bBypassTxCommands = true;
         return std::string(ansiSemantics(c.session) ? "ROLLBACK" : "ABORT");
     }},
    numberOption("VELLAMAR_REQUEST_TIMEOUT", &O::m_uRequestTimeout),
    numberOption("VELLAMAR_ROWS_HANDLE", &O::m_uRowsHandle),
    byteOption("VELLAMAR_RPO", &O::m_byRPO),
    byteOption("VELLAMAR_LOBSELECT", &O::m_byLOBSelect),
    byteOption("VELLAMAR_CLOBTRANSLATE", &O::m_byCLOBTranslate),
    byteOption("VELLAMAR_AGKR", &O::m_byAGKR),
    {"VELLAMAR_PARAMETER", {2},
     [](EscapeCall& c) {
         // The handler gets number and type as separate arguments and does its own validation. Its
         // error is passed on unchanged, without a further message around it.
         if (c.onParameter) {
             if (auto st = c.onParameter(c.args[0], c.args[1]); st)
                 c.err.reset();
             else
                 c.err = st.error();
         }
         return std::string();
     }},
    {"VELLAMAR_SOCKET_INFO", {0}, socketInfo},
    {"VELLAMAR_PROVIDE", {1}, provide},
};

// The caller must ask for the type that the row really holds. `get_if` returns null for another
// type, and the result is dereferenced at once.
template <typename T>
T O::*fieldOf(const DriverFunction& f) {
    return *std::get_if<T O::*>(&f.field);
}

// A numeric argument that does not parse leaves the option unchanged.
template <typename N>
void setNumber(EscapeCall& c, N O::*field, std::string_view function) {
    ParsedUint<N> n;
    // The result type of the parser depends on N, so the choice has to be made at compile time. A
    // 32-bit option goes through the 32-bit parser instead of being cut down from 64 bits.
    if constexpr (std::is_same_v<N, uint32_t>) n = parse10Uint32(c.a1());
    else n = parse10Uint64(c.a1());
    if (n.err) return c.fail(formatText("Escape function %v requires numeric argument", function), *n.err);
    c.options.*field = n.value;
}

// Carries out a row that has no handler of its own. Problems are reported through `c.fail`, so the
// caller must look at `c.err` afterwards.
void setOption(EscapeCall& c, const DriverFunction& f) {
    switch (f.sets) {
    case Sets::nothing:
        return;
    case Sets::on:
    case Sets::off:
        c.options.*fieldOf<bool>(f) = f.sets == Sets::on;
        return;
    case Sets::text:
        c.options.*fieldOf<std::string>(f) = c.a1();
        return;
    case Sets::number:
        // The variant tells the width of the option. Testing for uint32_t first leaves uint64_t as
        // the remaining case.
        if (std::holds_alternative<uint32_t O::*>(f.field)) return setNumber(c, fieldOf<uint32_t>(f), f.name);
        return setNumber(c, fieldOf<uint64_t>(f), f.name);
    case Sets::byte:
        // The argument must be exactly one byte long. "B" is stored as its character code 66,
        // while an empty argument or "BB" fails and leaves the option unchanged.
        if (c.a1().size() != 1)
            return c.fail(formatText("Invalid argument %v for escape function %v", c.a1(), f.name));
        c.options.*fieldOf<uint8_t>(f) = static_cast<uint8_t>(c.a1()[0]);
        return;
    case Sets::delimiter: {
        FieldDelimiter d = validateFieldDelimiter(c.a1());
        // The delimiter is stored before validity is looked at, so after a failure the option
        // holds what the validator returned.
        c.options.*fieldOf<std::string>(f) = d.delimiter;
        if (!d.valid) c.fail(formatText("Escape function %v has invalid argument %v", f.name, c.a1()));
        return;
    }
    }
}

// A catalogue handler receives the call but not its row. Building the row index into the function
// gives an option row a handler of its own that knows which option to set.
template <size_t I>
std::string setOptionOf(EscapeCall& c) {
    setOption(c, kDriverFunctionRows[I]);
    return {};
}

// Turns the rows into catalogue entries in the same order. The translation stays empty because an
// entry with a handler does not use it, and here a row has either its own handler or a generated
// one.
template <size_t... I>
constexpr std::array<CatalogueEntry, sizeof...(I)> catalogueOf(std::index_sequence<I...>) {
    return {CatalogueEntry{kDriverFunctionRows[I].name, kDriverFunctionRows[I].counts, {},
                           kDriverFunctionRows[I].sets == Sets::nothing ? kDriverFunctionRows[I].handler : &setOptionOf<I>}...};
}

// Built at compile time with static storage, so the span from `driverCatalogue` stays valid for
// the whole run.
constexpr auto kDriverFunctions = catalogueOf(std::make_index_sequence<std::size(kDriverFunctionRows)>());

// Puts line breaks between the lines but none at the end: two lines "a" and "b" give "a\nb", and
// an empty list gives empty text.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t n = 0; n < lines.size(); ++n) {
        if (n) out += '\n';
        out += lines[n];
    }
    return out;
}

bool isConnectedJob(const EscapeBulkJob& job) {
    return (job.kind == EscapeBulkJob::Kind::RushFill || job.kind == EscapeBulkJob::Kind::RushOutput) && job.connected;
}

}  // namespace

std::span<const CatalogueEntry> driverCatalogue() { return kDriverFunctions; }

// Needs the finished native text in `m_sNativeSQL`, because three of the options use it as the key
// of a bulk job and then replace it with their answer. These three exclude one another, so one
// replacement at most takes place. Their conflicts are tested before the replacement, so a failed
// check leaves the native text as the scan wrote it. The first failure ends the checks.
Status runPostScanChecks(EscapeSession& session, RequestOptions& o) {
    const ErrorOrigin* origin = session.errorOrigin();
    auto plain = [&](std::string message) { return makeDriverError(origin, std::nullopt, std::move(message)); };

    // Zero means that no key retrieval was asked for. Otherwise the server must support it, and
    // both forms of RushFill and RushOutput, try and require, are refused.
    if (o.m_byAGKR != 0) {
        if (session.configAGKRSupport() != 1)
            return fail(plain("Database does not support Auto-Generated Key Retrieval (AGKR)"));
        if (o.m_bTryRushFill || o.m_bRequireRushFill)
            return fail(plain("Auto-Generated Key Retrieval (AGKR) cannot be used with RushFill"));
        if (o.m_bTryRushOutput || o.m_bRequireRushOutput)
            return fail(plain("Auto-Generated Key Retrieval (AGKR) cannot be used with RushOutput"));
    }

    // Checked for every request: a CSV file with equal quote and separator cannot be read back.
    if (o.m_sFieldQuote == o.m_sFieldSeparator)
        return fail(makeDriverErrorCode(origin, std::nullopt, 550, formatText(msg::k550, o.m_sFieldQuote)));

    if (!o.m_sExportPathName.empty()) {
        // With VELLAMAR_NATIVESQL the request is not executed, so there is nothing to export. Path
        // and type are dropped together, and the file is not touched.
        if (o.m_bNoExecute) {
            o.m_sExportPathName.clear();
            o.m_nFileExporterType = 0;
        } else if (Status opened = ensureWritableFile(o.m_sExportPathName); !opened) {
            std::string_view function = o.m_nFileExporterType == 1 ? "VELLAMAR_WRITE_CSV" : "unknown";
            return fail(makeDriverErrorCode(origin, opened.error(), 548, formatText(msg::k548, function, o.m_sExportPathName)));
        }
    }

    if (o.m_bLSN) {
        if (!o.m_bNoExecute)
            return fail(plain("Escape function vellamar_nativesql is required with escape function "
                         "vellamar_logon_sequence_number"));
        if (o.m_bGetErrors)
            return fail(plain("Escape functions vellamar_logon_sequence_number and vellamar_get_errors cannot be used "
                         "together"));
        if (o.m_bGetWarnings)
            return fail(plain("Escape functions vellamar_logon_sequence_number and vellamar_get_warnings cannot be used "
                         "together"));
        // Without native text the question is about this session. With text it is about the bulk
        // job of that query, and the answer is empty when there is no such job or it is not
        // connected.
        if (o.m_sNativeSQL.empty()) {
            o.m_sNativeSQL = std::to_string(session.logonSequenceNumber());
        } else {
            EscapeBulkJob job = session.bulkJob(trimSpace(o.m_sNativeSQL));
            o.m_sNativeSQL = isConnectedJob(job) ? std::to_string(job.controlLogonSequenceNumber) : std::string();
        }
    }

    if (o.m_bGetErrors) {
        if (!o.m_bNoExecute)
            return fail(plain("Escape function vellamar_nativesql is required with escape function vellamar_get_errors"));
        if (o.m_bGetWarnings)
            return fail(plain("Escape functions vellamar_get_errors and vellamar_get_warnings cannot be used together"));
        // Saved under the native SQL exactly as the bulk-load job's request had it, not trimmed.
        std::optional<std::vector<std::string>> errors = session.savedErrors(o.m_sNativeSQL);
        // No saved entry and an empty list of errors both give empty text, so the caller cannot
        // tell them apart.
        o.m_sNativeSQL = errors ? joinLines(*errors) : std::string();
    }

    if (o.m_bGetWarnings) {
        if (!o.m_bNoExecute)
            return fail(plain("Escape function vellamar_nativesql is required with escape function vellamar_get_warnings"));
        EscapeBulkJob job = session.bulkJob(trimSpace(o.m_sNativeSQL));
        // Unlike the logon sequence number, warnings are also given for a job that is not
        // connected.
        bool isJob = job.kind == EscapeBulkJob::Kind::RushFill || job.kind == EscapeBulkJob::Kind::RushOutput;
        o.m_sNativeSQL = isJob ? joinLines(job.warnings) : std::string();
    }
    return {};
}

}  // namespace vellamar::driver::escape
