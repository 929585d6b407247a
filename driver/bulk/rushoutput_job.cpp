#include "driver/bulk/rushoutput_job.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "common/side_by_side.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "driver/bulk/data_files.hpp"
#include "driver/bulk/utility_sessions.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/column_descriptions.hpp"
#include "driver/requests/driver_registration.hpp"
#include "driver/session/help_session.hpp"
#include "driver/requests/escape_text.hpp"
#include "driver/requests/logon.hpp"
#include "driver/requests/result_export.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/opaque_value.hpp"

namespace vellamar::driver {

namespace {

constexpr uint64_t kUnlimitedBlocks = 0x7ffffffffffffffe;
constexpr uint16_t kActivitySelect = 1;
constexpr uint16_t kActivityNoSpool = 196;
constexpr int64_t kNoMoreData = 9112;

constexpr std::string_view kReceiveOnly = "{fn vellamar_provide(request_scope_receive_only)}{fn vellamar_rpo(E)}";

constexpr std::string_view kNotSelect = "Cannot RushOutput because statement is not a SELECT";
constexpr std::string_view kUnsupportedType =
    "Cannot RushOutput because a data type of %v (%v) in column %v of the selected table %v.%v is not supported";
constexpr std::string_view kUnsupportedTypeCSV =
    "Cannot RushOutput because a data type of %v (%v) in column %v of the selected table %v.%v is not supported when "
    "exporting to a csv file";

bool isCarried(uint16_t t) {
    switch (t) {
        case 448: case 452: case 456: case 480: case 484: case 496: case 500: case 600: case 604: case 688: case 692:
        case 696: case 748: case 752: case 756: case 760: case 764: case 768: case 772: case 832: case 836: case 840:
        case 844: case 848:
            return true;
        default: return t >= 776 && t <= 824 && t % 4 == 0;
    }
}

bool isByteString(uint16_t t) { return t == 688 || t == 692 || t == 696; }

// The sessions of a job carry no cancellation; a request time-out still bounds each step.
Context stepContext(uint32_t seconds, std::function<void()>& cancel) {
    if (seconds == 0) return Context::background();
    auto [ctx, c] = Context::withTimeout(Context::background(), std::chrono::seconds(seconds));
    cancel = c;
    return ctx;
}

struct CancelOnExit {
    std::function<void()> f;
    ~CancelOnExit() {
        if (f) f();
    }
};

// Runs one query on a session and keeps its rows object.
NewRowsResult runQuery(vellamarConnection& con, const Context& ctx, std::string text, std::span<const sqlaccess::Value> args) {
    auto stmt = newConnectionStatement(con, ctx, text);
    return newVellamarRows(stmt, ctx, args, true);
}

// HELP SESSION read on a connection of the driver.
class SessionHelpRows final : public HelpSessionRows {
public:
    explicit SessionHelpRows(std::shared_ptr<VellamarRows> rows) : rows_(std::move(rows)) {}
    size_t columnCount() const override { return rows_->m_metadata.m_aColumnMetadata.size(); }
    Status next(std::vector<HelpSessionValue>& values) override {
        std::vector<sqlaccess::Value> row(values.size());
        if (auto st = rows_->Next(row); !st) return st;
        for (size_t i = 0; i < row.size(); ++i) {
            values[i] = std::visit(
                [](const auto& v) -> HelpSessionValue {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, double>)
                        return v;
                    else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
                        return static_cast<int64_t>(v);
                    else
                        return std::monostate{};
                },
                row[i]);
        }
        return {};
    }
    Status close() override { return rows_->close(); }

private:
    std::shared_ptr<VellamarRows> rows_;
};

class SessionHelpQuery final : public HelpSessionQuery {
public:
    explicit SessionHelpQuery(vellamarConnection& con) : con_(con) {}
    Result<std::unique_ptr<HelpSessionRows>> query(const Context& ctx, std::string_view text) override {
        NewRowsResult made = runQuery(con_, ctx, std::string(text), {});
        if (made.err) {
            if (made.rows) {
                made.rows->AvoidFreeingSpool();
                (void)made.rows->close();
            }
            return fail(*made.err);
        }
        return std::unique_ptr<HelpSessionRows>(std::make_unique<SessionHelpRows>(made.rows));
    }

private:
    vellamarConnection& con_;
};

std::string quotedName(std::string_view name) {
    std::string q = "\"";
    for (char ch : name) {
        q += ch;
        if (ch == '"') q += '"';
    }
    return q + "\"";
}

Result<std::unique_ptr<vellamarConnection>> openSession(const vellamarConnection& app,
                                                        std::initializer_list<std::pair<std::string, std::string>> overrides,
                                                        std::unique_ptr<vellamarConnection>& slot) {
    nlohmann::json params = nlohmann::json::object();
    for (auto& [k, v] : app.m_params.getDelegatedConParams()) params[k] = v;
    for (auto& [k, v] : overrides) params[k] = v;
    auto text = writeJSON(params);
    if (!text) return fail(text.error());
    auto parsed = ParseConParams(*text);
    if (!parsed) return fail(parsed.error());
    NewConnection made = newVellamarConnection(std::move(*parsed));
    slot = std::move(made.con);
    if (made.err) return fail(*made.err);
    return std::unique_ptr<vellamarConnection>();
}

// Logs the session off and closes its socket. The connection object itself is kept by the job:
// rows objects made on it may still be asked for their state.
Status closeSession(std::unique_ptr<vellamarConnection>& con, std::vector<std::unique_ptr<ConnectionRoles>>& closed) {
    if (!con) return {};
    closed.push_back(std::make_unique<ConnectionRoles>(std::move(con)));
    auto st = closed.back()->close();
    if (!st) return fail(st.error());
    return {};
}

std::string flagsText(const std::vector<bool>& flags) {
    std::string s = "[";
    for (size_t i = 0; i < flags.size(); ++i) s += (i ? " " : "") + std::string(flags[i] ? "true" : "false");
    return s + "]";
}

std::string bindText(const std::shared_ptr<const std::vector<sqlaccess::Value>>& bound) {
    static const std::vector<sqlaccess::Value> none;
    const std::vector<sqlaccess::Value>& values = bound ? *bound : none;
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        const auto* o = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&values[i]);
        s += (i ? " " : "") + (o && *o ? (*o)->text() : std::string());
    }
    return s + "]";
}

// Each raw byte as "\u%04x" of the character it stands for.
std::string rawBytesText(const std::vector<uint8_t>& raw) {
    std::string s;
    for (uint8_t b : raw) s += formatText("\\u%04x", static_cast<unsigned>(b));
    return s;
}

}  // namespace

std::string_view ExportColumnList::typeName() const {
    switch (kind_) {
        case Kind::RawDataType: return "[]uint16";
        case Kind::ByteCount: return "[]uint64";
        case Kind::Scale: return "[]uint8";
    }
    return "";
}

std::string ExportColumnList::text() const {
    std::string s = "[";
    for (size_t i = 0; i < values_.size(); ++i) s += (i ? " " : "") + std::to_string(values_[i]);
    return s + "]";
}

Result<ResultMetadata> exportColumnDescriptions(const vellamarConnection& con, std::span<const sqlaccess::Value> bindValues,
                                                bool vellamarValues) {
    if (!bindValues.empty() && std::holds_alternative<std::shared_ptr<const sqlaccess::Batch>>(bindValues[0]))
        return fail(makeDriverErrorCode(&con, std::nullopt, 536, "Cannot RushOutput batched metadata parameters"));
    if (bindValues.size() != 3)
        return fail(makeDriverErrorCode(&con, std::nullopt, 537,
                                        formatText("RushOutput expected metadata parameter count 3, got %v", bindValues.size())));
    std::vector<uint64_t> raw, bytes, scale;
    std::optional<Error> wrong;
    for (size_t i = 0; i < bindValues.size(); ++i) {
        const sqlaccess::Value& v = bindValues[i];
        const ExportColumnList* list = nullptr;
        std::string type(sqlaccess::kindName(sqlaccess::kindOf(v)));
        std::string text;
        if (auto* o = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&v); o && *o) {
            list = dynamic_cast<const ExportColumnList*>(o->get());
            type = std::string((*o)->typeName());
            text = (*o)->text();
        }
        if (!list) {
            // A typed value also names its database type.
            const VellamarValue* typed = typedResultValue(v);
            const std::string typeName = typed ? "(" + std::string(dataTypeInfo(typed->m_uCookedDataType).typeName) + ")" : "";
            wrong = makeDriverErrorCode(&con, std::nullopt, 538,
                                        formatText("RushOutput found unexpected metadata parameter %v type %v%v value %v", i + 1, type,
                                                   typeName, text));
            continue;
        }
        switch (list->kind()) {
            case ExportColumnList::Kind::RawDataType: raw = list->values(); break;
            case ExportColumnList::Kind::ByteCount: bytes = list->values(); break;
            case ExportColumnList::Kind::Scale: scale = list->values(); break;
        }
    }
    if (wrong) return fail(*wrong);
    if (raw.size() != bytes.size() || raw.size() != scale.size())
        return fail(makeDriverErrorCode(&con, std::nullopt, 539,
                                        formatText("RushOutput expected equal lengths for metadata parameters, got len(uaScale)=%v, "
                                                 "len(uaRawDataType)=%v, len(uaByteCount)=%v",
                                                 scale.size(), raw.size(), bytes.size())));
    ResultMetadata md;
    for (size_t i = 0; i < raw.size(); ++i) {
        columnMetadata e;
        e.M_uRawDataType = static_cast<uint16_t>(raw[i]);
        e.M_uCookedDataType = cookedDataType(e.M_uRawDataType);
        e.M_uByteCount = bytes[i];
        e.M_uScale = static_cast<uint8_t>(scale[i]);
        DataTypeInfo info = dataTypeInfo(e.M_uCookedDataType);
        e.M_sTypeName = std::string(info.typeName);
        e.m_bHasVarLength = info.variableLength;
        md.m_atColumnScanTypes.push_back(vellamarValues ? ScanType::VellamarValue : scanTypeOfCookedType(e.M_uCookedDataType));
        md.m_asColumnNames.emplace_back();
        md.m_aColumnMetadata.push_back(std::move(e));
    }
    return md;
}

std::vector<uint8_t> blockRequestBytes(uint32_t statementNumber, uint64_t blockNumber, bool noSpool) {
    std::vector<uint8_t> b;
    const uint64_t v = noSpool ? statementNumber : (uint64_t{statementNumber} << 32) + blockNumber;
    const int n = noSpool ? 4 : 8;
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

size_t sessionsInUse(size_t exportSessions, uint64_t blockCount) {
    const int64_t n = static_cast<int64_t>(exportSessions);
    const int64_t b = static_cast<int64_t>(blockCount);
    return static_cast<size_t>(std::max<int64_t>(0, std::min(n, b)));
}

// Renders the block's rows into `renderer`; the failure that ended it early, if any.
std::optional<Error> renderBlock(VellamarRows& block, RecordRenderer& renderer) {
    // Rows are taken some hundreds at a time, which settles how they are read once per step; a
    // value that fails the rendering ends it within the step.
    constexpr uint64_t kRowsPerStep = 256;
    const size_t columns = block.m_metadata.m_aColumnMetadata.size();
    renderer.startRows(columns);
    for (;;) {
        uint64_t taken = 0;
        auto ended = block.readRowsInto(renderer, columns, kRowsPerStep, taken);
        if (renderer.failure()) return renderer.failure();
        if (!ended) {
            renderer.dropPartialRow();
            return ended.error();
        }
        if (*ended) return std::nullopt;
    }
}

// The reader of one export session's answers to its block requests: a thread that lives as long
// as the session and reads one answer each time it is asked to.
struct BlockReceipt {
    // Only the job's thread: a request was sent and its answer not yet taken.
    bool started = false;

    std::mutex mu;
    std::condition_variable cv;
    // Under `mu`: what the next read needs, whether one is asked for, and its answer once read.
    vellamarConnection* con = nullptr;
    std::shared_ptr<const std::vector<sqlaccess::Value>> bind;
    uint32_t seconds = 0;
    // Set when the answer's rows are to be rendered for the job's file as they arrive.
    bool render = false;
    std::unique_ptr<RecordRenderer> renderer;
    uint64_t rendererFile = 0;
    bool asked = false;
    bool answered = false;
    bool stop = false;
    NewRowsResult got;
    // What the reader rendered of the answer; `done` unset when it rendered nothing.
    RenderedBlock rendered;
    std::thread worker;

    void serve() {
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [this] { return stop || asked; });
            if (stop) return;
            asked = false;
            vellamarConnection* session = con;
            const std::shared_ptr<const std::vector<sqlaccess::Value>> values = std::move(bind);
            const uint32_t timeout = seconds;
            RecordRenderer* into = render ? renderer.get() : nullptr;
            lock.unlock();
            RenderedBlock block;
            NewRowsResult answer;
            try {
                // The job's sessions carry no cancellation; the request time-out bounds the wait.
                std::function<void()> cancel;
                Context ctx = stepContext(timeout, cancel);
                CancelOnExit release{cancel};
                answer = runQuery(*session, ctx, std::string(kReceiveOnly),
                                  values ? std::span<const sqlaccess::Value>(*values) : std::span<const sqlaccess::Value>());
                if (into && answer.rows && !answer.err) {
                    block.err = renderBlock(*answer.rows, *into);
                    block.done = true;
                    into->takeRendered(block.records);
                }
            } catch (...) {
                answer = {};
                answer.err = makeDriverError(session, std::nullopt, "RushOutput could not read the answer to a block request");
            }
            lock.lock();
            got = std::move(answer);
            rendered = std::move(block);
            answered = true;
            cv.notify_all();
        }
    }
    // The answer; with `block` (one already written), what the reader rendered of it goes in the
    // block's place.
    NewRowsResult take(RenderedBlock* block) {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return answered; });
        answered = false;
        RenderedBlock spent = std::exchange(rendered, {});
        if (block) std::swap(*block, spent);
        // The reader renders its next block into the text of the one written, and forgets what
        // a failed read left in its renderer.
        if (renderer) renderer->takeRendered(spent.records);
        return std::exchange(got, {});
    }
    ~BlockReceipt() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        cv.notify_all();
        if (worker.joinable()) worker.join();
    }
};

rushOutputManager::~rushOutputManager() {
    dropReceives();
    // Rows objects go before the sessions they were made on.
    m_controlRows.reset();
    m_rushoutputRows.clear();
    m_appRows.reset();
    m_otherAppRows.clear();
}

std::string rushOutputManager::String() const {
    return formatText("%v=%p key=%v %v", m_csv ? "roqCSVManager" : "roqManager", static_cast<const void*>(this), m_sSelectStmt,
                    m_appRows ? m_appRows->String() : std::string("<nil>"));
}

uint32_t rushOutputManager::controlLogonSequenceNumber() const {
    return m_controlSession ? m_controlSession->m_uLogonSequenceNumber : 0;
}

std::string rushOutputManager::warning(const vellamarConnection* con, int64_t code, std::string message) {
    std::string w = makeDriverWarning(con, code, std::move(message));
    m_asWarnings.push_back(w);
    return w;
}

rushOutputManager::Made rushOutputManager::newRushOutputManager(const std::shared_ptr<VellamarRows>& appRows,
                                                                const Context& ctx) {
    Made out;
    out.job = std::shared_ptr<rushOutputManager>(new rushOutputManager());
    rushOutputManager& job = *out.job;
    job.m_appRows = appRows;
    job.m_appCon = &appRows->con();
    job.m_try = appRows->m_bTryRushOutput && !appRows->m_bRequireRushOutput;
    job.m_sSelectStmt = appRows->m_sNativeSQL;
    job.m_key = std::string(escape::trimSpace(appRows->m_sNativeSQL));
    EnterLeave leave;
    if (job.m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.newRushOutputManager %v", appRows->String()), [&job] {
            return formatText("< leave RushOutputManager.newRushOutputManager %v sWarning=%v", job.String(),
                            job.m_asWarnings.empty() ? std::string() : job.m_asWarnings.back());
        });
    if (auto st = job.prepare(ctx); !st) out.err = st.error();
    return out;
}

Status rushOutputManager::prepare(const Context& ctx) {
    vellamarConnection& app = *m_appCon;
    const std::string text = "{fn vellamar_rpo(S)}{fn vellamar_fake_result_sets_off}" + m_sSelectStmt;
    std::shared_ptr<VellamarRows> shown;
    EnterLeave leave;
    if (app.hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.prepareInsert sQuery=%v", text), [&text, &shown] {
            return formatText("< leave RushOutputManager.prepareInsert sQuery=%v %v", text, shown ? shown->String() : std::string("<nil>"));
        });
    NewRowsResult prepared = runQuery(app, ctx, text, {});
    shown = prepared.rows;
    if (prepared.err) {
        if (prepared.rows) {
            prepared.rows->AvoidFreeingSpool();
            (void)prepared.rows->close();
        }
        return statusOf(prepared.err);
    }
    VellamarRows& rows = *prepared.rows;
    if (auto st = rows.close(); !st) return fail(st.error());
    if (!m_appRows->m_sExportPathName.empty() && m_appRows->m_nFileExporterType == kFileTypeCSV) {
        m_csv = true;
        m_sExportPathName = m_appRows->m_sExportPathName;
        if (m_appRows->m_sFieldQuote.empty()) m_appRows->m_sFieldQuote = app.m_params.M_sFieldQuote;
        if (m_appRows->m_sFieldSeparator.empty()) m_appRows->m_sFieldSeparator = app.m_params.M_sFieldSeparator;
        if (m_appRows->m_sFieldQuote == m_appRows->m_sFieldSeparator)
            return fail(makeDriverErrorCode(&app, std::nullopt, 550, formatText(msg::k550, m_appRows->m_sFieldQuote)));
    }
    for (;;) {
        if (rows.m_uActivityType.load() != kActivitySelect) {
            if (m_try) {
                warning(&app, 534, std::string(kNotSelect));
                return {};
            }
            return fail(makeDriverErrorCode(&app, std::nullopt, 532, std::string(kNotSelect)));
        }
        ResultMetadata md = rows.m_metadata;
        m_prepared.push_back(std::move(md));
        if (auto st = checkColumns(m_prepared.size() - 1); !st) return st;
        auto next = rows.NextResultSet();
        if (isEndOfData(next)) return {};
        if (!next) return fail(next.error());
    }
}

namespace {
std::string scanTypesText(const std::vector<ScanType>& types) {
    std::string out = "[";
    for (size_t i = 0; i < types.size(); ++i) out += (i ? " " : "") + std::string(sqlaccess::kindName(valueKindOf(types[i])));
    return out + "]";
}
}  // namespace

Status rushOutputManager::checkColumns(size_t statement) {
    const auto& cols = m_prepared[statement].m_aColumnMetadata;
    const std::string name = m_csv ? "rushOutputManagerCSV" : "RushOutputManager";
    const size_t warningsBefore = m_asWarnings.size();
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter %v.isVellamarTypeSupported len(m_aColumnMetadata)=%v m_atColumnScanTypes=%v", name, cols.size(),
                               scanTypesText(m_prepared[statement].m_atColumnScanTypes)),
                    [this, name, warningsBefore] {
                        return formatText("< leave %v.isVellamarTypeSupported sWarning=%v", name,
                                        m_asWarnings.size() > warningsBefore ? m_asWarnings.back() : std::string());
                    });
    for (size_t i = 0; i < cols.size(); ++i) {
        const columnMetadata& c = cols[i];
        const uint16_t t = c.M_uCookedDataType;
        if (m_csv && isByteString(t))
            return fail(makeDriverErrorCode(m_appCon, std::nullopt, 533,
                                            formatText(kUnsupportedTypeCSV, c.M_sTypeName, t, i + 1, c.M_sDatabaseName, c.M_sObjectName)));
        if (isCarried(t)) continue;
        std::string text = formatText(kUnsupportedType, c.M_sTypeName, t, i + 1, c.M_sDatabaseName, c.M_sObjectName);
        if (m_try) {
            warning(m_appCon, 535, std::move(text));
            return {};
        }
        return fail(makeDriverErrorCode(m_appCon, std::nullopt, 533, std::move(text)));
    }
    return {};
}

Result<uint32_t> rushOutputManager::getSessionsCount(uint32_t requested, const HelpSessionRow& help, const Context& ctx) {
    const uint32_t amps = m_controlSession->m_config.M_uAMPCount;
    std::string lastWarning;
    uint32_t permitted = 0;
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.getSessionsCount ampCnt=%v requestedSessions=%v", amps, requested),
                    [&permitted, &lastWarning] {
                        return formatText("< leave RushOutputManager.getSessionsCount permittedSessions=%v sWarning=%v", permitted, lastWarning);
                    });
    const bool governed = m_appRows->m_bIsGoverned;
    SessionCountRequest req;
    req.requested = requested;
    req.ampCount = m_controlSession->m_config.M_uAMPCount;
    req.workloadEndText = checkWorkloadEndText(governed);
    req.beginStatement = m_sBeginRushOutput;
    req.ampLimitStatement = m_sSelectStmt;
    const std::string& endText = req.workloadEndText;
    if (workloadCheckApplies(m_appCon->m_config.M_uCheckWorkloadSupport, m_appCon->m_config.M_uVXWMFailFastSupport, governed)) {
        vellamarConnection& control = *m_controlSession;
        if (auto st = executeSessionCommand(control, ctx, "{fn vellamar_rpo(E)}SET QUERY_BAND='UtilityName=JDBCE;' FOR SESSION"); !st)
            return fail(st.error());
        if (!help.err) {
            const std::string band = getQueryBandFromHelpSessionResult(help.values)[1];
            if (!band.empty())
                if (auto st = executeSessionCommand(control, ctx, updateQueryBandText(band)); !st) return fail(st.error());
        }
        if (auto st = executeSessionCommand(control, ctx, "{fn vellamar_rpo(E)}CHECK WORKLOAD FOR " + m_sBeginRushOutput); !st)
            return fail(st.error());
        if (auto st = executeSessionCommand(control, ctx, "{fn vellamar_rpo(E)}CHECK WORKLOAD FOR " + m_sSelectStmt); !st) return fail(st.error());
        NewRowsResult answer = runQuery(control, ctx, endText, {});
        auto closeAnswer = [&answer] {
            if (answer.rows) (void)answer.rows->close();
        };
        if (answer.err) {
            closeAnswer();
            return fail(*answer.err);
        }
        const auto& names = answer.rows->m_metadata.m_asColumnNames;
        const size_t columns = answer.rows->m_metadata.m_aColumnMetadata.size();
        // An answer counts only with a named second column.
        if (columns >= 2 && names.size() >= 2 && !names[1].empty()) {
            std::vector<sqlaccess::Value> first(columns);
            auto got = answer.rows->Next(first);
            closeAnswer();
            if (isEndOfData(got))
                return fail(makeDriverError(m_controlSession.get(), std::nullopt, "RushOutput received no row from " + endText));
            if (!got) return fail(got.error());
            const auto* verdict = std::get_if<std::string>(&first[0]);
            if (!verdict)
                return fail(makeDriverError(m_controlSession.get(), std::nullopt,
                                            "RushOutput received a verdict that is not text from " + endText));
            WorkloadAnswer w;
            w.verdict = *verdict;
            const std::string_view v = escape::trimSpace(*verdict);
            if (v == "Y" || v == "y") {
                std::optional<int64_t> maximum;
                std::visit(
                    [&maximum](const auto& x) {
                        using T = std::decay_t<decltype(x)>;
                        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) maximum = static_cast<int64_t>(x);
                    },
                    first[1]);
                if (!maximum || *maximum < INT32_MIN || *maximum > INT32_MAX)
                    return fail(makeDriverError(m_controlSession.get(), std::nullopt,
                                                "RushOutput received a session count that is not an integer from " + endText));
                w.maximum = static_cast<int32_t>(*maximum);
            }
            req.workload = std::move(w);
        } else {
            closeAnswer();
        }
    }
    auto count = utilitySessionCount(req, kRushOutputTexts);
    if (!count) return fail(makeDriverError(m_controlSession.get(), std::nullopt, count.error().text()));
    if (m_appCon->hasTraceLog() && !count->traceLine.empty()) traceLog(count->traceLine);
    if (count->warning) lastWarning = warning(m_controlSession.get(), count->warning->code, count->warning->message);
    permitted = count->sessions;
    return permitted;
}

std::string rushOutputManager::sessionFieldsText() const {
    std::string many = "[";
    for (size_t i = 0; i < m_rushoutputCon.size(); ++i)
        many += (i ? " " : "") + (m_rushoutputCon[i] ? m_rushoutputCon[i]->String() : std::string("<nil>"));
    many += "]";
    return formatText("m_controlSession=%v m_rushoutputCon=%v", m_controlSession ? m_controlSession->String() : std::string("<nil>"),
                      many);
}

Status rushOutputManager::connectRushOutput(const Context& ctx) {
    if (m_bConnected) return {};
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.connectRushOutput m_bConnected=%v %v", m_bConnected, sessionFieldsText()),
                    [this] {
                        return formatText("< leave RushOutputManager.connectRushOutput m_bConnected=%v %v", m_bConnected,
                                          sessionFieldsText());
                    });
    m_bConnected = true;
    auto failed = [&](const Error& e) -> Status { return statusOf(concatErrors(e, "Followed by ", closeRushOutput(ctx))); };
    if (auto st = openSession(*m_appCon, {{"tmode", "VELL"}, {"connect_function", "1"}}, m_controlSession); !st)
        return failed(st.error());
    m_sBeginRushOutput = "BEGIN RUSHOUTPUT";
    if (m_controlSession->m_config.M_uRushOutputNoSpoolSupport != 0) m_sBeginRushOutput += " WITH NO SPOOL";
    const std::string lsn = std::to_string(m_controlSession->m_uLogonSequenceNumber);

    // The control session takes the application session's character set and current database.
    SessionHelpQuery help(*m_appCon);
    HelpSessionRow row = executeHelpSession(help, ctx);
    if (row.err && !isEndOfData(row.err)) return failed(*row.err);
    if (getUnicodePassThroughFromHelpSessionResult(row.values))
        if (auto st = executeSessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON"); !st)
            return failed(st.error());
    std::string database;
    auto textAt = [&](size_t column) -> const std::string* {
        return row.values.size() >= column ? std::get_if<std::string>(&row.values[column - 1]) : nullptr;
    };
    if (auto* t = textAt(75); t && !t->empty()) database = *t;
    else if (auto* t5 = textAt(5)) database = *t5;
    if (!database.empty())
        if (auto st = executeSessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}DATABASE " + quotedName(database)); !st)
            return failed(st.error());

    auto n = getSessionsCount(m_appRows->m_uSessions, row, ctx);
    if (!n) return failed(n.error());
    m_rushoutputCon.resize(*n);
    // The export sessions log on side by side: each logon waits on its own replies, so a job of
    // many sessions starts as soon as one of few.
    std::vector<std::optional<Error>> logonErrors(*n);
    auto logOn = [&](size_t i) {
        try {
            if (auto st = openSession(*m_appCon, {{"partition", "export"}, {"connect_function", "2"}, {"logon_sequence_number", lsn}},
                                      m_rushoutputCon[i]);
                !st)
                logonErrors[i] = st.error();
        } catch (const std::exception& e) {
            logonErrors[i] = makeDriverError(m_appCon, std::nullopt, std::string("RushOutput could not open an export session: ") + e.what());
        }
    };
    runSideBySide(*n, logOn);
    for (auto& e : logonErrors)
        if (e) return failed(*e);
    m_rushoutputRows.assign(*n, nullptr);
    m_rushoutputRowsSkip.assign(*n, false);
    m_rushoutputPending.assign(*n, false);
    m_renderedBlocks.assign(*n, RenderedBlock{});
    return {};
}

Status rushOutputManager::beginRushOutput(std::span<const sqlaccess::Value> bindValues, const Context& ctx) {
    if (!m_bConnected || m_bRushoutputing) return {};
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.beginRushOutput m_bConnected=%v m_bRushoutputing=%v m_sBeginRushOutput=%v",
                             m_bConnected, m_bRushoutputing, m_sBeginRushOutput),
                    [this] {
                        return formatText("< leave RushOutputManager.beginRushOutput m_bConnected=%v m_bRushoutputing=%v", m_bConnected,
                                        m_bRushoutputing);
                    });
    if (auto st = executeSessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}" + m_sBeginRushOutput); !st) return fail(st.error());
    std::string text = "{fn vellamar_rpo(E)}{fn vellamar_lobselect(S)}" + m_sSelectStmt;
    NewRowsResult made = runQuery(*m_controlSession, ctx, text, bindValues);
    if (made.err) {
        if (made.rows) {
            made.rows->AvoidFreeingSpool();
            (void)made.rows->close();
        }
        return statusOf(made.err);
    }
    m_controlRows = made.rows;
    // Each statement is exported once: the control rows step through the real result sets only.
    m_controlRows->m_bFakeResultSets = false;
    m_controlRows->m_nFakeState = 0;
    m_bRushoutputing = true;
    return {};
}

Status rushOutputManager::endRushOutput(const Context& ctx) {
    if (!m_bConnected || !m_bRushoutputing) return {};
    EnterLeave leave;
    auto line = [this](std::string_view dir) {
        return formatText("%v RushOutputManager.endRushOutput m_bConnected=%v m_bRushoutputing=%v len(m_asWarnings)=%v", dir, m_bConnected,
                        m_bRushoutputing, m_asWarnings.size());
    };
    if (m_appCon->hasTraceLog()) leave.enter(line("> enter"), [line] { return line("< leave"); });
    Status st = executeSessionCommand(*m_controlSession, ctx, "{fn vellamar_rpo(E)}END RUSHOUTPUT");
    m_bRushoutputing = false;
    return st;
}

Status rushOutputManager::closeRushOutput(const Context& ctx) {
    if (!m_bConnected) return {};
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.closeRushOutput m_bConnected=%v %v", m_bConnected, sessionFieldsText()),
                    [this] {
                        return formatText("< leave RushOutputManager.closeRushOutput m_bConnected=%v %v", m_bConnected, sessionFieldsText());
                    });
    // A block requested ahead is answered all the same: its answer is read and dropped, so that
    // the session's Logoff reads its own reply.
    for (size_t i = 0; i < m_rushoutputCon.size() && i < m_rushoutputPending.size(); ++i) {
        if (!m_rushoutputPending[i] || !m_rushoutputCon[i]) continue;
        m_rushoutputPending[i] = false;
        NewRowsResult got = awaitReceive(i, ctx);
        if (got.rows) {
            got.rows->AvoidFreeingSpool();
            (void)got.rows->close();
        }
    }
    dropReceives();
    std::optional<Error> err;
    if (Status ended = endRushOutput(ctx); !ended) err = ended.error();
    // Block rows are views of their sessions' messages; they go before the sessions.
    std::fill(m_rushoutputRows.begin(), m_rushoutputRows.end(), nullptr);
    for (auto& con : m_rushoutputCon) err = concatErrors(err, "Followed by ", closeSession(con, m_closedSessions));
    err = concatErrors(err, "Followed by ", closeSession(m_controlSession, m_closedSessions));
    m_bConnected = false;
    m_rushoutputCon.clear();
    return statusOf(err);
}

Status rushOutputManager::closeWithConnection() {
    std::function<void()> cancel;
    Context ctx = stepContext(m_appCon ? m_appCon->m_params.M_uRequestTimeout : 0, cancel);
    CancelOnExit release{cancel};
    Status closed = closeRushOutput(ctx);
    // The control rows keep the job (and so its sessions' objects) alive while a handle holds
    // them; the job lets go of them, which ends the cycle.
    m_controlRows.reset();
    auto closeApp = [](std::shared_ptr<VellamarRows>& rows) {
        if (!rows) return;
        rows->m_rushoutputManager.reset();
        rows->AvoidFreeingSpool();
        (void)rows->close();
        rows.reset();
    };
    closeApp(m_appRows);
    for (auto& r : m_otherAppRows) closeApp(r);
    m_otherAppRows.clear();
    return closed;
}

void rushOutputManager::addHolder(const std::shared_ptr<VellamarRows>& appRows) {
    ++m_holders;
    if (appRows != m_appRows) m_otherAppRows.push_back(appRows);
}

Status rushOutputManager::releaseResult(bool& ended) {
    ended = false;
    if (m_holders <= 0) return {};
    if (--m_holders > 0) return {};
    ended = true;
    auto self = shared_from_this();
    if (m_appCon) {
        auto it = m_appCon->m_mapRequestToManager.find(m_key);
        if (it != m_appCon->m_mapRequestToManager.end() && it->second.get() == this) {
            if (m_appCon->hasDebugLog()) debugLog(formatText("delete from rows.m_stmt.m_con.m_mapRequestToManager key=%v", m_key));
            m_appCon->m_mapRequestToManager.erase(it);
        }
    }
    return closeWithConnection();
}

Status rushOutputManager::executeSelect(std::span<const sqlaccess::Value> bindValues, const Context& ctx) {
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.executeSelect len(m_asWarnings)=%v %v", m_asWarnings.size(), String()), [this] {
            return formatText("< leave RushOutputManager.executeSelect len(m_asWarnings)=%v %v", m_asWarnings.size(), String());
        });
    if (auto st = connectRushOutput(ctx); !st) return st;
    if (auto st = beginRushOutput(bindValues, ctx); !st) return st;
    if (m_csv) return writeExportedData(ctx);
    initStatementBlock();
    initBindMetadata();
    if (auto st = requestResults(ctx); !st) return st;
    if (auto st = receiveResults(ctx); !st) return st;
    return requestResults(ctx);
}

void rushOutputManager::initStatementBlock() {
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter("> enter RushOutputManager.initStatementBlock", [this] {
            return formatText("< leave RushOutputManager.initStatementBlock m_nRushOutputRowsIndex=%v m_noSpoolEnabled=%v m_uStmtNumber=%v "
                            "m_uBlkNumberSend=%v, m_uBlkNumberReceive=%v m_uBlkCount=%v",
                            m_nRushOutputRowsIndex, m_noSpoolEnabled, m_uStmtNumber, m_uBlkNumberSend, m_uBlkNumberReceive, m_uBlkCount);
        });
    m_nRushOutputRowsIndex = 0;
    m_noSpoolEnabled = m_controlRows->m_uActivityType.load() == kActivityNoSpool;
    for (auto& con : m_rushoutputCon)
        if (con) con->m_nRushOutputReqMsgLen = m_noSpoolEnabled ? 4 : 8;
    m_uStmtNumber = m_controlRows->m_uStatementNumber;
    m_uBlkNumberSend = m_uBlkNumberReceive = 1;
    m_uBlkCount = m_noSpoolEnabled ? kUnlimitedBlocks : m_controlRows->m_uActivityCount.load();
    // A session that ran out of data for one statement has data again for the next.
    std::fill(m_rushoutputRowsSkip.begin(), m_rushoutputRowsSkip.end(), false);
    std::fill(m_rushoutputRows.begin(), m_rushoutputRows.end(), nullptr);
}

void rushOutputManager::initBindMetadata() {
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.initBindMetadata m_controlRows=%v", m_controlRows ? m_controlRows->String() : "<nil>"),
                    [this] {
                        return formatText("< leave RushOutputManager.initBindMetadata len(m_aColumnMetadata)=%v m_aBindMetadata=%v",
                                        m_nColumnMetadataIndex < m_prepared.size() ? m_prepared[m_nColumnMetadataIndex].m_aColumnMetadata.size() : 0,
                                        bindText(m_aBindMetadata));
                    });
    std::vector<uint64_t> raw, bytes, scale;
    const ResultMetadata* md = m_nColumnMetadataIndex < m_prepared.size() ? &m_prepared[m_nColumnMetadataIndex] : nullptr;
    if (md)
        for (const auto& c : md->m_aColumnMetadata) {
            raw.push_back(c.M_uRawDataType);
            bytes.push_back(c.M_uByteCount);
            scale.push_back(c.M_uScale);
        }
    // A new list each time: a reader may still hold the one before.
    auto values = std::make_shared<std::vector<sqlaccess::Value>>();
    values->emplace_back(std::make_shared<const ExportColumnList>(ExportColumnList::Kind::RawDataType, std::move(raw)));
    values->emplace_back(std::make_shared<const ExportColumnList>(ExportColumnList::Kind::ByteCount, std::move(bytes)));
    values->emplace_back(std::make_shared<const ExportColumnList>(ExportColumnList::Kind::Scale, std::move(scale)));
    m_aBindMetadata = std::move(values);
}

Status rushOutputManager::requestResults(const Context& ctx) {
    const size_t k = inUse();
    bool first = true;
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.requestResults m_noSpoolEnabled=%v m_uStmtNumber=%v rushoutputConsToBeUsed=%v "
                             "m_rushoutputRowsSkip=%v",
                             m_noSpoolEnabled, m_uStmtNumber, k, flagsText(m_rushoutputRowsSkip)),
                    [this] {
                        return formatText("< leave RushOutputManager.requestResults next m_uBlkNumberSend=%v out of m_uBlkCount=%v",
                                        m_uBlkNumberSend, m_uBlkCount);
                    });
    for (size_t i = 0; m_uBlkNumberSend <= m_uBlkCount && i < k; ++i) {
        if (m_rushoutputRowsSkip[i]) continue;
        std::vector<uint8_t> raw = blockRequestBytes(m_uStmtNumber, m_uBlkNumberSend, m_noSpoolEnabled);
        if (m_appCon->hasDebugLog())
            debugLog(formatText("RushOutputManager.requestResults i=%v m_uStmtNumber=%v m_uBlkNumberSend=%v m_uBlkCount=%v stmtBlk=%v", i,
                              m_uStmtNumber, m_uBlkNumberSend, m_uBlkCount, rawBytesText(raw)));
        std::string text = "{fn vellamar_provide(request_scope_send_only)}{fn vellamar_rpo(E)}";
        text.append(raw.begin(), raw.end());
        NewRowsResult sent = runQuery(*m_rushoutputCon[i], ctx, std::move(text), {});
        if (sent.rows) {
            // A send-only request has no result of its own to free.
            sent.rows->AvoidFreeingSpool();
            (void)sent.rows->close();
        }
        if (sent.err) return fail(*sent.err);
        m_rushoutputPending[i] = true;
        startReceive(i);
        ++m_uBlkNumberSend;
        if (first) m_nRushOutputRowsIndex = static_cast<int>(i);
        first = false;
    }
    return {};
}

Status rushOutputManager::receiveResults(const Context& ctx) {
    const size_t k = inUse();
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.receiveResults m_uStmtNumber=%v rushoutputConsToBeUsed=%v m_rushoutputRowsSkip=%v",
                             m_uStmtNumber, k, flagsText(m_rushoutputRowsSkip)),
                    [this] {
                        return formatText("< leave RushOutputManager.receiveResults next m_uBlkNumberReceive=%v out of m_uBlkCount=%v "
                                        "m_rushoutputRowsSkip=%v",
                                        m_uBlkNumberReceive, m_uBlkCount, flagsText(m_rushoutputRowsSkip));
                    });
    for (size_t i = 0; m_uBlkNumberReceive <= m_uBlkCount && i < k; ++i) {
        if (m_rushoutputRowsSkip[i]) continue;
        if (m_appCon->hasDebugLog())
            debugLog(formatText("RushOutputManager.receiveResults i=%v m_uStmtNumber=%v m_uBlkNumberReceive=%v m_uBlkCount=%v "
                              "len(m_aColumnMetadata)=%v m_aBindMetadata=%v",
                              i, m_uStmtNumber, m_uBlkNumberReceive, m_uBlkCount,
                              m_controlRows ? m_controlRows->m_metadata.m_aColumnMetadata.size() : 0, bindText(m_aBindMetadata)));
        RenderedBlock* block = m_fileExporter && i < m_renderedBlocks.size() ? &m_renderedBlocks[i] : nullptr;
        NewRowsResult got = awaitReceive(i, ctx, block);
        m_rushoutputPending[i] = false;
        if (got.err) {
            if (got.rows) {
                got.rows->AvoidFreeingSpool();
                (void)got.rows->close();
            }
            if (!m_noSpoolEnabled || getErrorCode(got.err) != kNoMoreData) return fail(*got.err);
            m_rushoutputRowsSkip[i] = true;
        } else {
            m_appRows->m_uActivityCount += got.rows->m_uActivityCount.load();
            if (m_rushoutputRows[i]) {
                m_rushoutputRows[i]->AvoidFreeingSpool();
                (void)m_rushoutputRows[i]->close();
            }
            m_rushoutputRows[i] = got.rows;
        }
        ++m_uBlkNumberReceive;
    }
    return {};
}

void rushOutputManager::startReceive(size_t i) {
    if (m_receipts.size() < m_rushoutputCon.size()) m_receipts.resize(m_rushoutputCon.size());
    if (!m_receipts[i]) m_receipts[i] = std::make_unique<BlockReceipt>();
    BlockReceipt& r = *m_receipts[i];
    r.started = true;
    if (!r.worker.joinable()) {
        try {
            r.worker = std::thread([&r] { r.serve(); });
        } catch (const std::system_error&) {
            // Without a thread the answer is read when it is needed.
            return;
        }
    }
    // With per-row log lines the rows are read on the request's thread, so that the lines keep their order.
    const bool render = m_fileExporter && !m_appCon->hasTraceLog() && !m_appCon->hasDebugLog() &&
                        !m_rushoutputCon[i]->hasTraceLog() && !m_rushoutputCon[i]->hasDebugLog();
    {
        std::lock_guard lock(r.mu);
        r.con = m_rushoutputCon[i].get();
        r.bind = m_aBindMetadata;
        r.render = render;
        if (render && (!r.renderer || r.rendererFile != m_filesMade)) {
            r.renderer = m_fileExporter->newRecordRenderer();
            r.rendererFile = m_filesMade;
        }
        r.seconds = m_controlRows ? m_controlRows->m_uRequestTimeout : m_appCon->m_params.M_uRequestTimeout;
        r.asked = true;
        r.answered = false;
    }
    r.cv.notify_all();
}

NewRowsResult rushOutputManager::awaitReceive(size_t i, const Context& ctx, RenderedBlock* block) {
    BlockReceipt* r = i < m_receipts.size() ? m_receipts[i].get() : nullptr;
    if (!r || !r->started || !r->worker.joinable()) {
        if (r) r->started = false;
        return runQuery(*m_rushoutputCon[i], ctx, std::string(kReceiveOnly),
                        m_aBindMetadata ? std::span<const sqlaccess::Value>(*m_aBindMetadata) : std::span<const sqlaccess::Value>());
    }
    r->started = false;
    return r->take(block);
}

void rushOutputManager::dropReceives() {
    for (auto& r : m_receipts) {
        if (!r || !r->started || !r->worker.joinable()) continue;
        r->started = false;
        NewRowsResult got = r->take(nullptr);
        if (got.rows) {
            got.rows->AvoidFreeingSpool();
            (void)got.rows->close();
        }
    }
    // The readers end with their sessions.
    m_receipts.clear();
}

std::shared_ptr<VellamarRows> rushOutputManager::getRushOutputRows() const {
    if (m_nRushOutputRowsIndex < 0 || static_cast<size_t>(m_nRushOutputRowsIndex) >= m_rushoutputRows.size()) return nullptr;
    return m_rushoutputRows[static_cast<size_t>(m_nRushOutputRowsIndex)];
}

std::shared_ptr<VellamarRows> rushOutputManager::getNextRushOutputRows() {
    const size_t k = inUse();
    bool found = false;
    EnterLeave leave;
    if (m_appCon->hasTraceLog())
        leave.enter(formatText("> enter RushOutputManager.getNextRushOutputRows m_nRushOutputRowsIndex=%v rushoutputConsToBeUsed=%v "
                             "m_rushoutputRowsSkip=%v",
                             m_nRushOutputRowsIndex, k, flagsText(m_rushoutputRowsSkip)),
                    [this, &found] {
                        return formatText("< leave RushOutputManager.getNextRushOutputRows m_nRushOutputRowsIndex=%v rows %v nil",
                                        m_nRushOutputRowsIndex, found ? "!=" : "==");
                    });
    for (size_t tries = 0; tries < k; ++tries) {
        ++m_nRushOutputRowsIndex;
        if (static_cast<size_t>(m_nRushOutputRowsIndex) >= k) m_nRushOutputRowsIndex = 0;
        const size_t i = static_cast<size_t>(m_nRushOutputRowsIndex);
        if (m_rushoutputRowsSkip[i] || !m_rushoutputRows[i]) continue;
        found = true;
        return m_rushoutputRows[i];
    }
    return nullptr;
}

void rushOutputManager::copyColMDToControlRows() {
    if (!m_controlRows || m_nColumnMetadataIndex >= m_prepared.size()) return;
    const ResultMetadata& md = m_prepared[m_nColumnMetadataIndex];
    m_controlRows->m_metadata.m_aColumnMetadata = md.m_aColumnMetadata;
    m_controlRows->m_metadata.m_asColumnNames = md.m_asColumnNames;
    m_controlRows->m_metadata.m_atColumnScanTypes = md.m_atColumnScanTypes;
}

Status rushOutputManager::nextExportResultSet(const Context& ctx) {
    ++m_nColumnMetadataIndex;
    const size_t k = inUse();
    auto drain = [&]() -> Status {
        for (size_t i = 0; i < k && i < m_rushoutputRows.size(); ++i)
            if (m_rushoutputRows[i])
                if (auto st = m_rushoutputRows[i]->consumeCurrentResultSet(); !st) return fail(st.error());
        return {};
    };
    if (auto st = drain(); !st) return st;
    if (auto st = receiveResults(ctx); !st) return st;
    return drain();
}

Status rushOutputManager::nextRow(std::span<sqlaccess::Value> dest) {
    return stepRows([&](VellamarRows& source) { return source.Next(dest); });
}

Status rushOutputManager::nextRowInto(sqlaccess::RowSink& sink, size_t columnCount) {
    return stepRows([&](VellamarRows& source) { return source.NextInto(sink, columnCount); });
}

template <typename Step>
Status rushOutputManager::stepRows(Step step) {
    if (!m_controlRows || !m_bConnected) return fail(endOfData());
    // Nearly every row comes from the block being read, and reading it can neither end the job
    // nor replace the block: such a row takes no reference on either.
    bool blockEnded = false;
    if (m_nRushOutputRowsIndex >= 0 && static_cast<size_t>(m_nRushOutputRowsIndex) < m_rushoutputRows.size())
        if (VellamarRows* current = m_rushoutputRows[static_cast<size_t>(m_nRushOutputRowsIndex)].get()) {
            auto st = step(*current);
            if (st) return {};
            if (!isEndOfData(st.error())) return fail(st.error());
            blockEnded = true;
        }
    std::shared_ptr<rushOutputManager> self = shared_from_this();
    std::shared_ptr<VellamarRows> source = getRushOutputRows();
    if (!source) source = getNextRushOutputRows();
    // Every turn of the loop reads a block or takes a new round, so it ends with the data.
    for (;;) {
        if (!source) return fail(endOfData());
        if (!std::exchange(blockEnded, false)) {
            if (auto st = step(*source); !isEndOfData(st)) return st;
        }
        if (m_uStmtNumber == m_controlRows->m_uStatementNumber) {
            const int before = m_nRushOutputRowsIndex;
            source = getNextRushOutputRows();
            if (!source) return fail(endOfData());
            if (m_nRushOutputRowsIndex > before) continue;
        }
        std::function<void()> cancel;
        Context ctx = stepContext(m_controlRows->m_uRequestTimeout, cancel);
        CancelOnExit release{cancel};
        if (m_uStmtNumber != m_controlRows->m_uStatementNumber) {
            initStatementBlock();
            initBindMetadata();
            if (auto st = requestResults(ctx); !st) return st;
        }
        if (m_uBlkNumberReceive > m_uBlkCount) return fail(endOfData());
        if (auto st = receiveResults(ctx); !st) return st;
        if (auto st = requestResults(ctx); !st) return st;
        source = getRushOutputRows();
        if (!source) source = getNextRushOutputRows();
        if (source && std::all_of(m_rushoutputRowsSkip.begin(), m_rushoutputRowsSkip.begin() + static_cast<std::ptrdiff_t>(
                                                                                                  std::min(inUse(), m_rushoutputRowsSkip.size())),
                                  [](bool b) { return b; }))
            return fail(endOfData());
    }
}

Status rushOutputManager::writeBlockRows(size_t slot) {
    if (!m_fileExporter || slot >= m_renderedBlocks.size() || !m_rushoutputRows[slot]) return {};
    RenderedBlock& block = m_renderedBlocks[slot];
    if (!block.done) {
        if (!m_renderer) m_renderer = m_fileExporter->newRecordRenderer();
        m_renderer->reset();
        block.err = renderBlock(*m_rushoutputRows[slot], *m_renderer);
        m_renderer->takeRendered(block.records);
    }
    if (Status written = m_fileExporter->writeRendered(block.records); !written) return written;
    if (block.err) return fail(*block.err);
    return {};
}

Status rushOutputManager::writeReceivedBlocks(bool write) {
    Status st;
    // A session's block is followed by the next session's: the round's blocks in block order.
    for (size_t i = 0; i < m_rushoutputRows.size(); ++i) {
        auto& rows = m_rushoutputRows[i];
        if (!rows) continue;
        if (write && st) st = writeBlockRows(i);
        // The one place a block is emptied: every block comes to a receive written, or new.
        if (i < m_renderedBlocks.size()) {
            RenderedBlock& block = m_renderedBlocks[i];
            block.done = false;
            block.records.clear();
            block.err.reset();
        }
        rows->AvoidFreeingSpool();
        (void)rows->close();
        rows.reset();
    }
    return st;
}

Status rushOutputManager::writeExportedData(const Context& ctx) {
    for (;;) {
        initStatementBlock();
        initBindMetadata();
        if (m_nColumnMetadataIndex >= m_prepared.size())
            return fail(makeDriverError(m_appCon, std::nullopt,
                                        formatText("RushOutput received more result sets than the %v statements prepared", m_prepared.size())));
        const std::string path = getExportFilePathName(m_sExportPathName, static_cast<int64_t>(m_nColumnMetadataIndex));
        CreatedExporter made = createFileExporter(m_appCon, path, m_prepared[m_nColumnMetadataIndex].m_asColumnNames,
                                                  m_appRows->m_sFieldSeparator, m_appRows->m_sFieldQuote);
        if (made.err) {
            if (made.exporter) (void)made.exporter->close();
            return statusOf(concatErrors(made.err, "Followed by ", closeRushOutput(ctx)));
        }
        m_fileExporter = made.exporter;
        // Renderers write this file's path into their failures: those of earlier files go.
        ++m_filesMade;
        m_renderer.reset();
        // A round's blocks are written while the next round's are on their way.
        Status st = requestResults(ctx);
        while (st && m_uBlkNumberReceive <= m_uBlkCount &&
               std::any_of(m_rushoutputRowsSkip.begin(), m_rushoutputRowsSkip.begin() + static_cast<std::ptrdiff_t>(
                                                                                             std::min(inUse(), m_rushoutputRowsSkip.size())),
                           [](bool b) { return !b; })) {
            st = receiveResults(ctx);
            if (st) st = requestResults(ctx);
            if (st) st = writeReceivedBlocks(true);
        }
        // The blocks of a round that failed are dropped with it.
        (void)writeReceivedBlocks(false);
        // A failed close may be the only sign that the file is short.
        std::optional<Error> err = concatErrors(st, "Followed by ", m_fileExporter->close());
        m_fileExporter.reset();
        if (err) return fail(*err);
        // The control rows move to the next statement's result set.
        ++m_nColumnMetadataIndex;
        if (auto st = m_controlRows->consumeCurrentResultSet(); !st) return fail(st.error());
        if (!m_controlRows->HasNextResultSet()) return {};
        m_controlRows->m_nFakeState = 0;
        auto next = m_controlRows->NextResultSet();
        if (isEndOfData(next)) return {};
        if (!next) return fail(next.error());
    }
}

RushOutputHandOff handOffRushOutput(const std::shared_ptr<VellamarRows>& appRows, const Context& ctx,
                                    std::span<const sqlaccess::Value> bindValues) {
    RushOutputHandOff out;
    vellamarConnection& c = appRows->con();
    const std::string key(escape::trimSpace(appRows->m_sNativeSQL));
    std::shared_ptr<rushOutputManager> job;
    if (auto it = c.m_mapRequestToManager.find(key); it != c.m_mapRequestToManager.end())
        job = std::dynamic_pointer_cast<rushOutputManager>(it->second);
    if (!job || job->hadWarningsAtNew()) {
        auto made = rushOutputManager::newRushOutputManager(appRows, ctx);
        if (made.err) {
            out.err = made.err;
            return out;
        }
        job = made.job;
        job->setWarningsAtNew(!job->getWarnings().empty());
        c.m_mapRequestToManager[key] = job;
        if (!appRows->m_sExportPathName.empty()) job->setFileExportPath(appRows->m_sExportPathName);
    }
    if (job->hadWarningsAtNew()) {
        // The job stays only for its warnings; the request it was made for runs on its own.
        job->forgetRequestRows();
        return out;
    }
    if (!job->isConnected()) {
        c.m_mapRequestToErrors.erase(appRows->m_sNativeSQL);
        job->setWarnings({});
        // A job whose sessions were closed runs again for this request: its rows count the blocks.
        job->setRequestRows(appRows);
        appRows->m_rushoutputManager = job;
        if (auto st = job->executeSelect(bindValues, ctx); !st) {
            out.err = st.error();
            return out;
        }
    }
    if (!job->getControlRows()) {
        out.err = makeDriverError(&c, std::nullopt, "The RushOutput of this request failed before its SELECT ran");
        return out;
    }
    job->addHolder(appRows);
    job->getControlRows()->m_rushoutputManager = job;
    if (c.hasDebugLog()) debugLog(formatText("m_rushoutputManager=%v", job->String()));
    out.result = job->getControlRows();
    return out;
}

}  // namespace vellamar::driver
