#include "driver/bulk/rushfill_job.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/format.hpp"
#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "driver/bulk/data_files.hpp"
#include "driver/bulk/error_table_ddl.hpp"
#include "driver/bulk/rushfill_checks.hpp"
#include "driver/bulk/rushfill_dealing.hpp"
#include "driver/bulk/session_crew.hpp"
#include "driver/bulk/utility_sessions.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/connection_channel.hpp"
#include "driver/requests/driver_registration.hpp"
#include "driver/requests/escape_text.hpp"
#include "driver/requests/logon.hpp"
#include "driver/requests/request_flavors.hpp"
#include "driver/requests/request_text.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/help_session.hpp"
#include "driver/session/connection.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::driver {

namespace {

constexpr std::string_view kFollowedBy = "Followed by ";

std::optional<Error> chain(const ErrorCause& a, const ErrorCause& b) { return concatErrors(a, kFollowedBy, b); }

std::string sessionParamsJSON(const vellamarConnection& app, UtilitySessionRole role, uint32_t lsn) {
    auto params = app.m_params.getDelegatedConParams();
    for (auto& [key, value] : rushFillSessionOverrides(role, lsn)) params[key] = value;
    std::string json = "{";
    bool first = true;
    for (const auto& [key, value] : params) {
        if (!first) json += ',';
        first = false;
        appendJSONString(json, key);
        json += ':';
        appendJSONString(json, value);
    }
    json += '}';
    return json;
}

// Opens one session of the job from its parameters; the connection object is kept also when the
// logon fails part-way, so that closing the job closes it.
Status openSession(const std::string& paramsJSON, std::unique_ptr<ConnectionRoles>& slot, const LogonHooks& hooks = {}) {
    auto params = ParseConParams(paramsJSON);
    if (!params) return fail(params.error());
    NewConnection made = newVellamarConnection(std::move(*params), hooks);
    if (made.con) slot = std::make_unique<ConnectionRoles>(std::move(made.con));
    return statusOf(made.err);
}

// Sessions that log on side by side, yet reach the server one after another in the order they
// are numbered: each connects once the one before it has connected or failed to. A logon costs
// its key exchange on both sides, which is what runs side by side.
class OrderedLogons {
public:
    OrderedLogons() = default;
    OrderedLogons(const OrderedLogons&) = delete;
    OrderedLogons& operator=(const OrderedLogons&) = delete;
    // Leaving early (by an exception) still waits for every opening; their exceptions are dropped.
    ~OrderedLogons() {
        for (auto& t : threads_) t.join();
    }

    // Opens the next session in order into `slot`, its outcome into `result`; both stay untouched
    // by the caller until join() returns. On the caller's thread when no thread can be started.
    void open(std::string paramsJSON, std::unique_ptr<ConnectionRoles>& slot, Status& result) {
        const size_t turn = turns_++;
        failures_.emplace_back();
        std::exception_ptr& failure = failures_.back();
        auto run = [this, turn, json = std::move(paramsJSON), &slot, &result, &failure] {
            try {
                {
                    std::unique_lock lock(mu_);
                    connected_.wait(lock, [&] { return attemptsOver_ >= turn; });
                }
                LogonHooks hooks;
                hooks.attemptsEnded = [this, turn] { passTurn(turn); };
                result = openSession(json, slot, hooks);
            } catch (...) {
                failure = std::current_exception();
            }
            passTurn(turn);
        };
        try {
            threads_.emplace_back(run);
        } catch (const std::system_error&) {
            run();
        }
    }

    // Waits for every opening; an exception that one of them ended with is thrown here.
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
        for (auto& f : failures_)
            if (f) std::rethrow_exception(std::exchange(f, nullptr));
    }

private:
    void passTurn(size_t turn) {
        {
            std::lock_guard lock(mu_);
            attemptsOver_ = std::max(attemptsOver_, turn + 1);
        }
        connected_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable connected_;
    size_t attemptsOver_ = 0;  // the sessions, counted in order, whose connection attempts are over
    size_t turns_ = 0;
    std::deque<std::exception_ptr> failures_;  // one per opening; a deque keeps them in place
    std::vector<std::thread> threads_;
};

// The error of closing a session, which the job's close chains with the others'.
std::optional<Error> closeSession(std::unique_ptr<ConnectionRoles>& slot) {
    if (!slot) return std::nullopt;
    Status closed = slot->close();
    slot.reset();
    return closed ? std::nullopt : std::optional<Error>(closed.error());
}

// The bytes of one data parcel: a null bit per value (the row number's included), then each
// value behind its length prefix, a NULL as zeros of its wire size. Written in one walk straight
// from where the values lie; sized apart only for the error of a row too large for any message.
struct WireValue {
    bool present = false;
    uint16_t type = 0;
    uint32_t nullSize = 0;
    std::span<const uint8_t> bytes;
};

inline WireValue wireValue(const PackedStore& store, const PackedValue& p) {
    return {p.present(), p.type, p.present() ? 0 : p.size, store.bytes(p)};
}
inline WireValue wireValue(const VellamarValue& v) {
    return {v.m_bPresent, v.m_uCookedDataType, static_cast<uint32_t>(v.m_uByteCount), v.m_abyValue.span()};
}

// Asked for every value of every row sent: the codes in use are small, so a table made once
// answers them, looked up once per message.
using PrefixTable = std::array<uint8_t, 1024>;
const PrefixTable& prefixTable() {
    static const PrefixTable table = [] {
        PrefixTable prefixes{};
        for (size_t code = 0; code < prefixes.size(); ++code)
            prefixes[code] = static_cast<uint8_t>(std::max(0, dataTypeInfo(static_cast<uint16_t>(code)).prefixByteCount));
        return prefixes;
    }();
    return table;
}

inline size_t prefixOf(const PrefixTable& table, uint16_t type) {
    if (type < table.size()) return table[type];
    const int prefix = dataTypeInfo(type).prefixByteCount;
    return prefix > 0 ? static_cast<size_t>(prefix) : 0;
}

template <typename Values>
size_t parcelSize(const Values& values, size_t count, bool numbered) {
    const size_t width = count + (numbered ? 1 : 0);
    size_t body = width == 0 ? 1 : (width + 7) / 8;
    const PrefixTable& prefixes = prefixTable();
    for (size_t i = 0; i < count; ++i) {
        const WireValue v = values(i);
        const size_t prefix = prefixOf(prefixes, v.type);
        body += v.present ? prefix + v.bytes.size() : (prefix > 0 ? prefix : v.nullSize);
    }
    if (numbered) body += 4;
    return body + (body + 4 > 0xFFFF ? 8 : 4);
}

// Writes the big-endian `n`-byte prefix (the codes in use have 0, 2 or 4) of a value of `size` bytes.
inline uint8_t* putPrefix(uint8_t* w, size_t size, size_t n) {
    switch (n) {
        case 0: return w;
        case 2:
            w[0] = static_cast<uint8_t>(size >> 8);
            w[1] = static_cast<uint8_t>(size);
            return w + 2;
        case 4:
            w[0] = static_cast<uint8_t>(size >> 24);
            w[1] = static_cast<uint8_t>(size >> 16);
            w[2] = static_cast<uint8_t>(size >> 8);
            w[3] = static_cast<uint8_t>(size);
            return w + 4;
        default:
            for (size_t i = n; i-- > 0;) *w++ = static_cast<uint8_t>(i < sizeof(size) ? size >> (8 * i) : 0);
            return w;
    }
}

// Most values are a few bytes long: copied in at most two fixed-size moves that overlap, rather
// than by a call per value.
inline void copyValue(uint8_t* w, const uint8_t* from, size_t n) {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(w, from, n);
            return;
        }
        std::memcpy(w, from, 8);
        std::memcpy(w + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(w, from, 4);
        std::memcpy(w + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        w[0] = from[0];
        w[n / 2] = from[n / 2];
        w[n - 1] = from[n - 1];
    }
}

// Writes a row's data parcel at `start` in one walk over its values, when it ends by `end`; its
// length, or 0 when it would not end there. The short header is taken first: a parcel that
// outgrows it moves up behind the long one.
template <typename Values>
size_t writeParcel(uint8_t* const start, const uint8_t* const end, const PrefixTable& prefixes, const Values& values, size_t count,
                   std::optional<int32_t> number) {
    const size_t width = count + (number ? 1 : 0);
    const size_t bitmap = width == 0 ? 1 : (width + 7) / 8;
    if (size_t(end - start) < 4 + bitmap) return 0;
    uint8_t* const bits = start + 4;
    std::memset(bits, 0, bitmap);
    uint8_t* w = bits + bitmap;
    for (size_t i = 0; i < count; ++i) {
        const WireValue v = values(i);
        const size_t prefix = prefixOf(prefixes, v.type);
        if (!v.present) {
            const size_t zeros = prefix > 0 ? prefix : v.nullSize;
            if (size_t(end - w) < zeros) return 0;
            bits[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
            std::memset(w, 0, zeros);
            w += zeros;
            continue;
        }
        const size_t n = v.bytes.size();
        if (size_t(end - w) < prefix + n) return 0;
        w = putPrefix(w, n, prefix);
        copyValue(w, v.bytes.data(), n);
        w += n;
    }
    if (number) {
        if (end - w < 4) return 0;
        w = putPrefix(w, static_cast<uint32_t>(*number), 4);
    }
    size_t length = size_t(w - start);
    if (length > 0xFFFF) {
        if (end - w < 4) return 0;
        std::memmove(start + 8, start + 4, length - 4);
        length += 4;
        const uint16_t flavor = rqflavor::PCLINDICDATA | kLongHeaderBit;
        putPrefix(start, flavor, 2);
        putPrefix(start + 2, 0, 2);
        putPrefix(start + 4, length, 4);
    } else {
        putPrefix(start, rqflavor::PCLINDICDATA & 0x7FFF, 2);
        putPrefix(start + 2, length, 2);
    }
    return length;
}

size_t dataParcelSize(const PackedStore& store, size_t r, bool numbered) {
    const auto row = store.row(r);
    return parcelSize([&](size_t i) { return wireValue(store, row[i]); }, row.size(), numbered);
}
size_t dataParcelSize(const std::vector<VellamarValue>& row, bool numbered) {
    return parcelSize([&](size_t i) { return wireValue(row[i]); }, row.size(), numbered);
}
size_t writeDataParcel(uint8_t* at, const uint8_t* end, const PrefixTable& prefixes, const PackedStore& store, size_t r,
                       std::optional<int32_t> number) {
    const auto row = store.row(r);
    return writeParcel(at, end, prefixes, [&](size_t i) { return wireValue(store, row[i]); }, row.size(), number);
}
size_t writeDataParcel(uint8_t* at, const uint8_t* end, const PrefixTable& prefixes, const std::vector<VellamarValue>& row,
                       std::optional<int32_t> number) {
    return writeParcel(at, end, prefixes, [&](size_t i) { return wireValue(row[i]); }, row.size(), number);
}

// The parcel that ends every data message: the response size the session asks for.
const Bytes& respParcel() {
    static const Bytes parcel = [] {
        const uint8_t resp[2] = {0xFE, 0x50};
        return makeParcelEx(false, rqflavor::PCLRESP, {std::span<const uint8_t>(resp)});
    }();
    return parcel;
}

std::string hex8(uint64_t n) { return formatText("%08x", n); }

// A value of a query run with vellamar_values_off as a signed number.
std::optional<int64_t> asInt(const sqlaccess::Value& v) {
    if (auto p = std::get_if<int64_t>(&v)) return *p;
    if (auto p = std::get_if<int32_t>(&v)) return *p;
    if (auto p = std::get_if<int16_t>(&v)) return *p;
    if (auto p = std::get_if<int8_t>(&v)) return *p;
    if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
    if (auto p = std::get_if<std::string>(&v)) {
        try {
            return std::stoll(*p);
        } catch (...) {
            return {};
        }
    }
    return {};
}

std::string valueText(const sqlaccess::Value& v) {
    if (std::holds_alternative<sqlaccess::Null>(v)) return "<nil>";
    if (auto p = std::get_if<std::string>(&v)) return *p;
    if (auto p = std::get_if<bool>(&v)) return *p ? "true" : "false";
    if (auto n = asInt(v)) return std::to_string(*n);
    if (auto p = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&v)) return *p ? (*p)->text() : "<nil>";
    return "";
}

// The canonical hexadecimal-and-characters dump: offset, 16 bytes in two groups of 8, the
// printable characters between bars.
std::string hexDump(std::span<const uint8_t> b) {
    std::string out;
    for (size_t at = 0; at < b.size(); at += 16) {
        out += formatText("%08x ", at);
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (at + i < b.size())
                out += formatText(" %02x", b[at + i]);
            else
                out += "   ";
        }
        out += "  |";
        for (size_t i = at; i < std::min(b.size(), at + 16); ++i) out += (b[i] >= 0x20 && b[i] < 0x7F) ? char(b[i]) : '.';
        out += "|\n";
    }
    return out;
}

// Runs a query and hands every row to `onRow`; the end of data ends it.
struct QueryResult {
    std::vector<std::string> columns;
    std::vector<std::vector<sqlaccess::Value>> rows;
};

Result<QueryResult> runQuery(vellamarConnection& con, const std::string& text, const Context& ctx) {
    auto r = queryContextRole(con, ctx, text, {});
    if (!r) return fail(r.error());
    QueryResult out;
    out.columns = (*r)->columns();
    for (;;) {
        std::vector<sqlaccess::Value> row(out.columns.size());
        auto more = (*r)->readRow(row);
        if (!more) {
            auto closed = (*r)->close();
            return fail(*chain(more.error(), closed));
        }
        if (!*more) break;
        out.rows.push_back(std::move(row));
    }
    if (auto closed = (*r)->close(); !closed) return fail(closed.error());
    return out;
}

// HELP SESSION on the application connection, its values as plain values.
class HelpRows final : public HelpSessionRows {
public:
    explicit HelpRows(std::unique_ptr<sqlaccess::DriverRows> rows) : rows_(std::move(rows)), width_(rows_->columns().size()) {}
    size_t columnCount() const override { return width_; }
    Status next(std::vector<HelpSessionValue>& values) override {
        std::vector<sqlaccess::Value> row(width_);
        auto more = rows_->readRow(row);
        if (!more) return fail(more.error());
        if (!*more) return fail(endOfData());
        values.assign(width_, std::monostate{});
        for (size_t i = 0; i < width_; ++i) {
            if (auto p = std::get_if<std::string>(&row[i])) values[i] = *p;
            else if (auto b = std::get_if<std::vector<uint8_t>>(&row[i])) values[i] = Bytes(b->begin(), b->end());
            else if (auto d = std::get_if<double>(&row[i])) values[i] = *d;
            else if (auto n = asInt(row[i])) values[i] = *n;
        }
        return {};
    }
    Status close() override { return rows_->close(); }

private:
    std::unique_ptr<sqlaccess::DriverRows> rows_;
    size_t width_;
};

class HelpQuery final : public HelpSessionQuery {
public:
    explicit HelpQuery(vellamarConnection& con) : con_(con) {}
    Result<std::unique_ptr<HelpSessionRows>> query(const Context& ctx, std::string_view text) override {
        auto r = queryContextRole(con_, ctx, text, {});
        if (!r) return fail(r.error());
        return std::unique_ptr<HelpSessionRows>(std::make_unique<HelpRows>(std::move(*r)));
    }

private:
    vellamarConnection& con_;
};

}  // namespace

rushFillManager::rushFillManager(VellamarRows& request)
    : m_options(static_cast<const RequestOptions&>(request)), m_sNativeSQL(request.m_sNativeSQL), m_appCon(request.con()) {}

rushFillManager::~rushFillManager() { (void)closeRushFill(); }

std::string rushFillManager::String() const {
    return formatText("rsqManager=%p key=%v", static_cast<const void*>(this), m_sNativeSQL);
}

uint32_t rushFillManager::controlLogonSequenceNumber() const {
    return m_controlSession ? m_controlSession->connection().m_uLogonSequenceNumber : 0;
}

vellamarConnection& rushFillManager::control() const { return m_controlSession->connection(); }

bool rushFillManager::tracesLoad() const { return m_appCon.hasTraceLog() || m_appCon.hasDebugLog(); }

size_t rushFillManager::getErrorCount() const {
    auto it = m_appCon.m_mapRequestToErrors.find(m_sNativeSQL);
    return it == m_appCon.m_mapRequestToErrors.end() ? 0 : it->second.size();
}

std::string rushFillManager::storedErrorsText() const {
    auto it = m_appCon.m_mapRequestToErrors.find(m_sNativeSQL);
    const size_t shown = it == m_appCon.m_mapRequestToErrors.end() ? 0 : std::min<size_t>(it->second.size(), 10);
    std::string texts;
    for (size_t i = 0; i < shown; ++i) texts += "\n" + it->second[i];
    return formatText("asErrors[:%v]=%v", shown, texts);
}

std::string rushFillManager::sessionFieldsText() const {
    auto one = [](const std::unique_ptr<ConnectionRoles>& s) { return s ? s->connection().String() : std::string("<nil>"); };
    std::string many = "[";
    for (size_t i = 0; i < m_rushfillCon.size(); ++i) many += (i ? " " : "") + one(m_rushfillCon[i]);
    many += "]";
    return formatText("m_controlSession=%v m_vellCon=%v m_rushfillCon=%v", one(m_controlSession), one(m_vellCon), many);
}
vellamarConnection& rushFillManager::sqlSession() const { return m_vellCon->connection(); }

Status rushFillManager::exec(vellamarConnection& con, const std::string& text, const Context& ctx, uint64_t* count) {
    auto r = execContextRole(con, ctx, text, {});
    if (!r) return fail(r.error());
    if (count) *count = static_cast<uint64_t>((*r)->rowsAffected());
    return {};
}

rushFillManager::Made rushFillManager::newRushFillManager(VellamarRows& request, const Context& ctx) {
    Made out;
    out.job = std::make_shared<rushFillManager>(request);
    rushFillManager& job = *out.job;
    EnterLeave leave;
    if (job.m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.newRushFillManager %v", request.String()),
                    [&job] {
                        return formatText("< leave RushFillManager.newRushFillManager m_sTableName=%v %v sWarning=%v", job.m_names.table,
                                          job.String(), job.m_asWarnings.empty() ? std::string() : job.m_asWarnings.back());
                    });

    const RushFillMode mode = rushFillMode(request);
    vellamarConnection& app = job.m_appCon;
    PrepareInsertFn prepare = [&]() -> Result<PreparedInsert> {
        const std::string query = rushFillPrepareText(request.m_sNativeSQL);
        std::shared_ptr<VellamarRows> prepared;
        EnterLeave leave;
        if (app.hasTraceLog())
            leave.enter(formatText("> enter RushFillManager.prepareInsert sQuery=%v", query), [&query, &prepared] {
                return formatText("< leave RushFillManager.prepareInsert sQuery=%v %v", query,
                                  prepared ? prepared->String() : std::string("<nil>"));
            });
        auto stmt = newConnectionStatement(app, ctx, query);
        auto made = newVellamarRows(stmt, ctx, {}, true);
        prepared = made.rows;
        if (made.err) {
            if (made.rows) {
                made.rows->AvoidFreeingSpool();
                (void)made.rows->close();
            }
            return fail(*made.err);
        }
        job.m_preparedRows = made.rows;
        if (auto st = made.rows->close(); !st) return fail(st.error());
        PreparedInsert p;
        p.activityType = made.rows->ActivityType();
        auto next = made.rows->NextResultSet();
        if (isEndOfData(next))
            p.secondStatement = false;
        else if (!next)
            p.secondStatement = fail(next.error());
        else
            p.secondStatement = true;
        p.parameters = made.rows->m_metadata.m_aParamMetadata;
        return p;
    };
    auto plan = planRushFill(request, request.m_fileImporter != nullptr, app.m_config.M_uMaxUsingDataSizeInBytes, prepare,
                             app.hasTraceLog());
    if (!plan) {
        out.err = plan.error();
        return out;
    }
    if (plan->refusal) {
        if (auto st = applyRushFillRefusal(mode, &app, *plan->refusal, job.m_asWarnings); !st) out.err = st.error();
        return out;
    }
    job.m_parameters = std::move(plan->parameters);
    if (plan->handedToFileJob) {
        job.m_fileJob = true;
        job.m_names = makeRushFillTableNames(job.m_parameters.front(), request.m_sErrorTable1Suffix,
                                             request.m_sErrorTable2Suffix, request.m_sErrorTableDatabase);
        // The file's fields travel as text: each column gets the VARCHAR that holds its text form.
        uint64_t estimate = rowSizeEstimateStart(job.m_parameters.size());
        const std::optional<RushFillTrace> trace =
            app.hasTraceLog() || app.hasDebugLog()
                ? std::optional(RushFillTrace{job.m_names.table, mode, "rushFillManagerCSV.getVellamarVarCharCast"})
                : std::nullopt;
        std::string fields, columns, values;
        for (size_t i = 0; i < job.m_parameters.size(); ++i) {
            const columnMetadata& col = job.m_parameters[i];
            auto t = usingTypeCast(i + 1, 448, col.M_uByteCount, estimate, col, trace ? &*trace : nullptr);
            if (t && t->starts_with("VARCHAR(")) {
                const std::string sep = i ? ", " : "";
                fields += sep + quoteName("F_" + col.M_sName) + " (" + *t + ")";
                columns += sep + quoteName(col.M_sName);
                values += sep + ":" + quoteName("F_" + col.M_sName);
                bindMetadata m;
                m.m_uCookedDataType = 448;
                m.m_uNullableDataType = 449;
                m.m_uByteCount = std::strtoull(t->c_str() + 8, nullptr, 10);
                job.m_aBindMetadata.push_back(m);
            }
            const bool bytes = col.M_uCookedDataType == 688 || col.M_uCookedDataType == 692 || col.M_uCookedDataType == 696;
            if (!t || bytes) {
                RushFillRefusal r = t ? RushFillRefusal{510, 526,
                                                        formatText("Cannot RushFill because a data type of %v in column %v of the "
                                                                 "destination database table is not supported",
                                                                 col.M_sTypeName, i + 1)}
                                      : t.error();
                if (r.requireCode == 516) {
                    r = RushFillRefusal{510, 526,
                                        formatText("Cannot RushFill because a data type of %v in column %v of the destination "
                                                 "database table is not supported",
                                                 col.M_sTypeName, i + 1)};
                }
                if (auto st = applyRushFillRefusal(mode, &app, r, job.m_asWarnings); !st) out.err = st.error();
                return out;
            }
        }
        const columnMetadata& first = job.m_parameters.front();
        job.m_sUsingInsertValues = "USING " + fields + " INSERT INTO " + quoteName(first.M_sDatabaseName) + "." +
                                   quoteName(first.M_sObjectName) + " ( " + columns + " ) VALUES ( " + values + " )";
        if (auto tooWide = rowSizeRefusal(estimate, app.m_config.M_uMaxUsingDataSizeInBytes))
            out.err = makeDriverErrorCode(&app, std::nullopt, 509, tooWide->message);
        return out;
    }
    job.m_names = plan->names;
    return out;
}

Status rushFillManager::closeForConnectionClose(const Context& ctx) {
    Status rolledBack;
    if (m_bRushfilling) rolledBack = rollbackRushFill(ctx);
    return statusOf(chain(rolledBack, closeRushFill()));
}

// ---- sessions -------------------------------------------------------------------------------

Result<uint32_t> rushFillManager::getSessionsCount(uint32_t requested, const Context& ctx) {
    uint32_t permitted = 0;
    std::string lastWarning;
    EnterLeave leave;
    if (m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.getSessionsCount m_sTableName=%v ampCnt=%v requestedSessions=%v",
                             m_names.table, control().m_config.M_uAMPCount, requested),
                    [this, &permitted, &lastWarning] {
                        return formatText("< leave RushFillManager.getSessionsCount m_sTableName=%v permittedSessions=%v sWarning=%v",
                                          m_names.table, permitted, lastWarning);
                    });
    SessionCountRequest req;
    req.requested = requested;
    req.ampCount = control().m_config.M_uAMPCount;
    req.beginStatement = m_names.beginLoading;
    req.workloadEndText = checkWorkloadEndText(m_options.m_bIsGoverned);
    // The opening closes the sessions when the count fails.
    auto failCount = [](const Error& e) -> Result<uint32_t> { return fail(e); };
    if (workloadCheckApplies(m_appCon.m_config.M_uCheckWorkloadSupport, m_appCon.m_config.M_uVXWMFailFastSupport,
                             m_options.m_bIsGoverned)) {
        if (auto st = exec(control(), "{fn vellamar_rpo(E)}SET QUERY_BAND='UtilityName=JDBCL;' FOR SESSION", ctx); !st)
            return failCount(st.error());
        // The job's sessions carry the application session's query band and character handling.
        HelpQuery help(m_appCon);
        HelpSessionRow row = executeHelpSession(help, ctx);
        if (row.err && !isEndOfData(row.err)) return failCount(*row.err);
        if (!row.err) {
            const std::string band = getQueryBandFromHelpSessionResult(row.values)[1];
            if (!band.empty())
                if (auto st = exec(control(), updateQueryBandText(band), ctx); !st) return failCount(st.error());
            if (getUnicodePassThroughFromHelpSessionResult(row.values))
                if (auto st = exec(control(), "{fn vellamar_rpo(E)}SET SESSION CHARACTER SET UNICODE PASS THROUGH ON", ctx); !st)
                    return failCount(st.error());
        }
        if (auto st = exec(control(), "{fn vellamar_rpo(E)}CHECK WORKLOAD FOR " + m_names.beginLoading, ctx); !st)
            return failCount(st.error());
        auto answer = runQuery(control(), req.workloadEndText, ctx);
        if (!answer) return failCount(answer.error());
        if (answer->columns.size() >= 2 && !answer->columns[1].empty()) {
            if (answer->rows.empty())
                return failCount(makeDriverError(&control(), std::nullopt,
                                                 "RushFill received no row from " + req.workloadEndText));
            const auto& row = answer->rows.front();
            auto verdict = std::get_if<std::string>(&row[0]);
            if (!verdict)
                return failCount(makeDriverError(&control(), std::nullopt,
                                                 "RushFill received a verdict that is not text from " + req.workloadEndText));
            WorkloadAnswer w;
            w.verdict = *verdict;
            if (escape::trimSpace(*verdict) == "Y" || escape::trimSpace(*verdict) == "y") {
                auto m = asInt(row[1]);
                if (!m || *m < INT32_MIN || *m > INT32_MAX)
                    return failCount(makeDriverError(&control(), std::nullopt,
                                                     "RushFill received a session count that is not an integer from " +
                                                         req.workloadEndText));
                w.maximum = static_cast<int32_t>(*m);
            }
            req.workload = w;
        }
    }
    auto count = driver::utilitySessionCount(req, kRushFillTexts);
    if (!count) return failCount(makeDriverError(&control(), std::nullopt, count.error().text()));
    if (m_appCon.hasTraceLog() && !count->traceLine.empty()) traceLog(count->traceLine);
    if (count->warning) {
        m_asWarnings.push_back(makeDriverWarning(&control(), count->warning->code, count->warning->message));
        lastWarning = m_asWarnings.back();
    }
    permitted = count->sessions;
    return count->sessions;
}

Status rushFillManager::connectRushFill(const Context& ctx, const std::function<void(size_t)>& whileLoggingOn) {
    if (m_bConnected) return {};
    EnterLeave leave;
    if (m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.connectRushFill m_sTableName=%v m_bConnected=%v %v", m_names.table,
                               m_bConnected, sessionFieldsText()),
                    [this] {
                        return formatText("< leave RushFillManager.connectRushFill m_sTableName=%v m_bConnected=%v %v", m_names.table,
                                          m_bConnected, sessionFieldsText());
                    });
    m_bConnected = true;
    Status st = openSession(sessionParamsJSON(m_appCon, UtilitySessionRole::Control, 0), m_controlSession);
    if (!st) return statusOf(chain(st, closeRushFill()));
    // Every other session joins the control session by its logon sequence number alone, so they
    // all log on side by side: the SQL session while the control session counts the RushFill
    // sessions, the RushFill sessions once they are counted.
    const uint32_t lsn = controlLogonSequenceNumber();
    Status sqlOpened;
    std::vector<Status> opened;
    std::optional<Error> failed;
    {
        OrderedLogons logons;
        logons.open(sessionParamsJSON(m_appCon, UtilitySessionRole::Sql, lsn), m_vellCon, sqlOpened);
        auto n = getSessionsCount(m_options.m_uSessions, ctx);
        if (!n) {
            failed = n.error();
        } else if (auto e = ctx.err()) {
            failed = *e;
        } else {
            m_rushfillCon.resize(*n);
            opened.resize(*n);
            const std::string params = sessionParamsJSON(m_appCon, UtilitySessionRole::RushFill, lsn);
            for (size_t s = 0; s < m_rushfillCon.size(); ++s) logons.open(params, m_rushfillCon[s], opened[s]);
            if (whileLoggingOn) whileLoggingOn(m_rushfillCon.size());
        }
        logons.join();
    }
    // The failure reported is the first in the order the sessions are opened in.
    if (!sqlOpened) failed = sqlOpened.error();
    for (const Status& o : opened)
        if (!failed && !o) failed = o.error();
    if (failed) return statusOf(chain(failed, closeRushFill()));
    return {};
}

std::optional<size_t> rushFillManager::foreseenSessionCount() const {
    if (workloadCheckApplies(m_appCon.m_config.M_uCheckWorkloadSupport, m_appCon.m_config.M_uVXWMFailFastSupport,
                             m_options.m_bIsGoverned))
        return std::nullopt;
    SessionCountRequest req;
    req.requested = m_options.m_uSessions;
    req.ampCount = m_appCon.m_config.M_uAMPCount;
    auto count = driver::utilitySessionCount(req, kRushFillTexts);
    if (!count || count->sessions == 0) return std::nullopt;
    return count->sessions;
}

Status rushFillManager::connectWhilePacking(const Context& ctx, const std::function<void(size_t)>& pack) {
    // A traced load keeps its log in the order of its steps; a job whose sessions are open already
    // has no logon to wait for.
    const std::optional<size_t> foreseen = m_bConnected || tracesLoad() ? std::nullopt : foreseenSessionCount();
    if (!foreseen) return connectRushFill(ctx, pack);
    // The rows are packed while the control session logs on and counts the sessions, the longest
    // wait of a load that nothing else fills. The logons go to a thread of their own, so that the
    // first session's rows are packed on the thread that later writes them out.
    Status connected;
    std::exception_ptr failure;
    std::thread connecting;
    try {
        connecting = std::thread([&] {
            try {
                connected = connectRushFill(ctx);
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return connectRushFill(ctx, pack);
    }
    try {
        pack(*foreseen);
    } catch (...) {
        connecting.join();
        throw;
    }
    connecting.join();
    if (failure) std::rethrow_exception(failure);
    return connected;
}

Status rushFillManager::closeRushFill() {
    if (!m_bConnected) return {};
    EnterLeave leave;
    if (m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.closeRushFill m_sTableName=%v m_bConnected=%v %v", m_names.table, m_bConnected,
                               sessionFieldsText()),
                    [this] {
                        return formatText("< leave RushFillManager.closeRushFill m_sTableName=%v m_bConnected=%v %v", m_names.table,
                                          m_bConnected, sessionFieldsText());
                    });
    std::optional<Error> err = closeSession(m_vellCon);
    for (auto& s : m_rushfillCon) err = chain(err, closeSession(s));
    err = chain(err, closeSession(m_controlSession));
    m_rushfillCon.clear();
    m_bConnected = false;
    return statusOf(err);
}

Status rushFillManager::executeCreateOrDrop(vellamarConnection& con, const std::string& ddl, const Context& ctx) {
    std::string ignored;
    EnterLeave leave;
    if (m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.executeCreateOrDrop ddl=%v", ddl),
                    [&ddl, &ignored] { return formatText("< leave RushFillManager.executeCreateOrDrop ddl=%v%v", ddl, ignored); });
    DdlRetry retry;
    retry.execute = [&]() -> Status {
        Status st = exec(con, ddl, ctx);
        // A table that does not exist counts as dropped; the leave line says so.
        if (!st && getErrorCode(st.error()) == kNoSuchTableCode) ignored = formatText(" ignoring error %v", kNoSuchTableCode);
        return st;
    };
    retry.onRetry = [&](const Error& busy) {
        if (m_appCon.hasDebugLog())
            debugLog(formatText("RushFillManager.retryExecuteCreateOrDrop ddl=%v is ignoring retryable error %v. Now sleeping for 5 "
                              "seconds to allow error condition to clear...",
                              ddl, getErrorCode(busy)));
    };
    return driver::executeCreateOrDrop(retry, ctx);
}

Status rushFillManager::dropRushFillErrorTables(const Context& ctx) {
    if (auto st = executeCreateOrDrop(control(), "DROP TABLE " + m_names.errorTable1, ctx); !st) return st;
    return executeCreateOrDrop(control(), "DROP TABLE " + m_names.errorTable2, ctx);
}

// ---- one execution --------------------------------------------------------------------------

Status rushFillManager::executeInsert(uint64_t& activityCount, std::span<const sqlaccess::Value> bindValues,
                                      const Context& ctx) {
    m_traced = {};
    EnterLeave leave;
    if (tracesLoad())
        leave.enter(formatText("> enter %v.executeInsert m_sTableName=%v m_uNumTotalRowsSent=%v getErrorCount=%v len(m_asWarnings)=%v %v",
                               traceClass(), m_names.table, m_uNumTotalRowsSent, getErrorCount(), m_asWarnings.size(), String()),
                    [this, &activityCount] {
                        return formatText("< leave %v.executeInsert m_sTableName=%v m_bAlreadyAutoCommitted=%v m_bBatchInsert=%v "
                                          "numRowsToSend=%v uFirstRowNumber=%v numRowsSent=%v m_uNumTotalRowsSent=%v getErrorCount=%v "
                                          "len(m_asWarnings)=%v %v",
                                          traceClass(), m_names.table, m_bAlreadyAutoCommitted, m_bBatchInsert, m_traced.rowsToSend,
                                          m_traced.firstRowNumber, activityCount, m_uNumTotalRowsSent, getErrorCount(),
                                          m_asWarnings.size(), String());
                    });
    if (m_appCon.m_bAutoCommit) m_bSaveErrorsWarnings = true;
    if (m_fileJob) return executeFile(activityCount, ctx);
    if (bindValues.empty()) return fail(makeDriverErrorCode(&m_appCon, std::nullopt, 512, "No bound parameter values specified"));
    auto batch = std::get_if<std::shared_ptr<const sqlaccess::Batch>>(&bindValues[0]);
    m_bBatchInsert = batch != nullptr;
    const uint64_t firstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    if (batch && !*batch) return fail(makeDriverErrorCode(&m_appCon, std::nullopt, 500, "Empty batch contains no rows"));

    m_preparedRows->m_bSendSIP = false;
    if (batch)
        if (auto packed = std::dynamic_pointer_cast<const PackedRows>((*batch)->packed); packed && packed->packer())
            if (auto done = executeInParts(*packed->packer(), activityCount, ctx)) return *done;
    // A batch typed whole is checked before the sessions are opened, so that a refused row opens
    // nothing, unless the attempt to type it in parts opened them already.
    PackedStore store;
    if (batch) {
        // Typing changes packed rows in place. A TRY that falls back to an ordinary batch still
        // needs them as the host gave them, so it types a copy; a REQUIRE never falls back and
        // takes them.
        sqlaccess::Batch own{(*batch)->rows, nullptr};
        if (auto packed = std::dynamic_pointer_cast<const PackedRows>((*batch)->packed))
            own.packed = std::make_shared<PackedRows>(rushFillMode(m_options) == RushFillMode::Require ? packed->take()
                                                                                                     : packed->copy());
        auto validated = m_preparedRows->validateBatchValues(own);
        if (!validated) return fail(validated.error());
        m_aBindMetadata = std::move(validated->metadata);
        // The typed rows may borrow the host's buffer, which stays put until the request returns.
        store = std::move(validated->rows);
    } else {
        auto validated = m_preparedRows->validateBindValues(bindValues);
        if (!validated) return fail(validated.error());
        m_aBindMetadata = std::move(validated->metadata);
        store.beginRow();
        for (const VellamarValue& v : validated->values) store.append(v);
        store.endRow();
    }
    ExecutionRows rows;
    rows.packed = &store;
    const uint64_t rowsToSend = rows.size();
    m_traced = {rowsToSend, firstRowNumber};
    if (auto st = connectRushFill(ctx); !st) return st;
    std::vector<SessionRows> dist;
    if (auto st = distributeRows(rows, dist); !st) return st;
    if (!m_asWarningsAtTypeCast.empty()) return {};
    if (auto st = beginRushFill(ctx); !st) return st;
    uint64_t rowsSent = 0;
    std::optional<SessionCrew> crew;
    if (auto st = sendPasses(dist, rows, rowsSent, ctx, crew); !st) return st;
    return finishExecution(rowsToSend, rowsSent, firstRowNumber, activityCount, ctx);
}

std::optional<Status> rushFillManager::executeInParts(const RowPacker& packer, uint64_t& activityCount, const Context& ctx) {
    const size_t total = packer.rowCount();
    // A request that logs its values, or forces types, has its batch typed whole (before any
    // value is looked at, so that nothing is logged twice).
    if (total == 0 || !m_preparedRows->typesInPartsLikeFirstRow({})) return std::nullopt;
    // The first row is typed as the first row of the whole batch is, once; a value long enough to
    // go as a deferred LOB is left to the whole batch, whose typing registers it.
    PackedStore first = packer.newStore(1);
    packer.packRows(0, 1, 1, first);
    for (const PackedValue& v : first.row(0))
        if (v.present() && v.size > std::min(kMaxInlineText, kMaxInlineBytes)) return std::nullopt;
    auto typedFirst = m_preparedRows->validateBatchValues(sqlaccess::Batch{{}, std::make_shared<PackedRows>(std::move(first))});
    if (!typedFirst || !m_preparedRows->typesInPartsLikeFirstRow(typedFirst->metadata) ||
        typedFirst->metadata.size() != m_parameters.size())
        return std::nullopt;
    if (m_nCurrentRowNumber < 0 || uint64_t(kMaxRushFillRowNumber - m_nCurrentRowNumber) < total) return std::nullopt;

    // Each session packs and types its own rows on its own thread, the threads that then send
    // them; at the first execution of a load while the RushFill sessions log on.
    std::vector<PackedStore> parts;
    std::vector<char> typed;
    std::vector<std::vector<uint64_t>> byteCounts;
    std::optional<SessionCrew> crew;
    size_t start = 0;
    auto packInParts = [&](size_t sessions) {
        start = nextSession(sessions);
        parts.assign(sessions, PackedStore{});
        typed.assign(sessions, 0);
        byteCounts.assign(sessions, {});
        const std::function<void(size_t)> packAndType = [&](size_t s) {
            const size_t firstRow = (s + sessions - start) % sessions;
            const size_t count = firstRow < total ? (total - firstRow + sessions - 1) / sessions : 0;
            PackedStore& part = parts[s];
            part = packer.newStore(count);
            // The batch's first row goes as it was typed.
            size_t from = 0;
            if (firstRow == 0 && count > 0) {
                part.beginRow();
                for (const PackedValue& v : typedFirst->rows.row(0)) part.append(typedFirst->rows.view(v));
                part.endRow();
                from = 1;
            }
            if (count > from) packer.packRows(firstRow + from * sessions, sessions, count - from, part);
            typed[s] = m_preparedRows->typeLikeFirstRow(typedFirst->metadata, part, from, byteCounts[s]) ? 1 : 0;
        };
        if (sessions > 1) {
            crew.emplace(sessions);
            crew->runEach(std::vector<bool>(sessions, true), packAndType);
        } else {
            crew.reset();
            if (sessions == 1) packAndType(0);
        }
    };
    if (auto st = connectWhilePacking(ctx, packInParts); !st) return st;
    const size_t sessions = m_rushfillCon.size();
    if (sessions == 0) return std::nullopt;
    if (parts.size() != sessions) packInParts(sessions);
    if (std::find(typed.begin(), typed.end(), 0) != typed.end()) return std::nullopt;

    m_aBindMetadata = std::move(typedFirst->metadata);
    for (const auto& part : byteCounts)
        for (size_t i = 0; i < m_aBindMetadata.size(); ++i)
            m_aBindMetadata[i].m_uByteCount = std::max(m_aBindMetadata[i].m_uByteCount, part[i]);
    ExecutionRows rows;
    rows.parts = &parts;
    rows.firstPart = start;
    rows.partRows = total;
    rows.widthsChecked = true;
    const uint64_t firstRowNumber = uint64_t(m_nCurrentRowNumber) + 1;
    std::vector<SessionRows> dist;
    if (auto st = distributeRows(rows, dist); !st) return st;
    if (!m_asWarningsAtTypeCast.empty()) return Status{};
    for (size_t s = 0; s < sessions; ++s) dist[s].part = &parts[s];
    if (auto st = beginRushFill(ctx); !st) return st;
    uint64_t rowsSent = 0;
    if (auto st = sendPasses(dist, rows, rowsSent, ctx, crew); !st) return st;
    return finishExecution(total, rowsSent, firstRowNumber, activityCount, ctx);
}

Status rushFillManager::finishExecution(uint64_t rowsToSend, uint64_t rowsSent, uint64_t firstRowNumber,
                                        uint64_t& activityCount, const Context& ctx) {
    Status pending;
    if (rowsSent != rowsToSend && m_options.m_bManageErrorTables) {
        pending = verifyRushFillErrorTable1RowCount(rowsToSend - std::min(rowsSent, rowsToSend), firstRowNumber, ctx);
        if (pending) pending = selectRushFillErrorTable1Rows(rowsToSend, rowsSent, firstRowNumber, ctx);
    }
    m_uNumTotalRowsSent += rowsSent;
    activityCount = rowsSent;
    if (m_appCon.m_bAutoCommit) {
        m_bAlreadyAutoCommitted = true;
        if (auto ended = endRushFill(ctx); !ended) return statusOf(chain(pending, ended));
    }
    return pending;
}

Status rushFillManager::distributeRows(const ExecutionRows& rows, std::vector<SessionRows>& out) {
    const size_t expected = m_parameters.size();
    size_t actual = 0;  // values of the last row dealt
    EnterLeave leave;
    if (tracesLoad())
        leave.enter(formatText("> enter RushFillManager.distributeRows m_sTableName=%v m_bBatchInsert=%v "
                             "numExpectedBoundParameterValues=%v len(m_rushfillCon)=%v numRowsToSend=%v uFirstRowNumber=%v",
                             m_names.table, m_bBatchInsert, expected, m_rushfillCon.size(), rows.size(), m_nCurrentRowNumber + 1),
                    [this, &out, &actual] { return distributeLeaveText(out, actual); });
    if (m_appCon.hasDebugLog())
        for (size_t i = 0; i < m_aBindMetadata.size(); ++i)
            debugLog(formatText("RushFillManager.distributeRows m_sTableName=%v m_aBindMetadata[%v]=%v", m_names.table, i,
                                m_aBindMetadata[i].String()));
    if (!m_bBatchInsert && rows.size() != 0 && rows.width(0) != expected)
        return fail(makeDriverErrorCode(&control(), std::nullopt, 514,
                                        formatText("Actual bound parameter count %v differs from expected bound parameter count %v",
                                                 rows.width(0), expected)));
    // Rows are dealt in turn, so the deal is two numbers per session rather than a list of
    // millions of entries: only the first row of another width ends it.
    const size_t total = rows.size();
    const size_t sessions = m_rushfillCon.size();
    std::optional<MisfitRow> misfit;
    for (size_t k = 0; k < total && !rows.widthsChecked; ++k)
        if (rows.width(k) != expected) {
            misfit = MisfitRow{k + 1, rows.width(k)};
            break;
        }
    if (sessions == 0 || m_nCurrentRowNumber < 0 || uint64_t(kMaxRushFillRowNumber - m_nCurrentRowNumber) < total) {
        std::vector<size_t> widths(total);
        for (size_t i = 0; i < total; ++i) widths[i] = rows.width(i);
        auto deal = dealRows(widths, expected, sessions, m_nRushFillConIndex, m_nCurrentRowNumber);
        if (!deal) return fail(makeDriverError(&control(), std::nullopt, deal.error().text()));
    }
    auto misfitError = [&] {
        return fail(makeDriverErrorCode(&control(), std::nullopt, 513,
                                        formatText("Batched row %v actual bound parameter count %v differs from expected bound "
                                                 "parameter count %v",
                                                 misfit->position, misfit->actual, expected)));
    };
    if (misfit && misfit->position == 1) return misfitError();
    if (auto st = fixUsingTypes(); !st) return st;
    if (!m_asWarningsAtTypeCast.empty()) return {};
    const size_t dealt = misfit ? misfit->position - 1 : total;
    dealInTurn(dealt, m_nCurrentRowNumber + 1, out);
    if (dealt > 0) actual = rows.width(dealt - 1);
    m_nCurrentRowNumber += int32_t(dealt);
    if (misfit) return misfitError();
    return {};
}

std::string rushFillManager::distributeLeaveText(const std::vector<SessionRows>& dealt, size_t actualValues) const {
    size_t used = 0;
    std::string perSession = "[";
    for (size_t i = 0; i < dealt.size(); ++i) {
        used += dealt[i].count > 0;
        perSession += (i ? " " : "") + std::to_string(dealt[i].count);
    }
    perSession += "]";
    return formatText("< leave %v.distributeRows m_sTableName=%v numActualBoundParameterValues=%v numRushfillConsToBeUsed=%v "
                      "numRowsInRushFillCon=%v",
                      traceClass(), m_names.table, actualValues, used, perSession);
}

size_t rushFillManager::nextSession(size_t sessions) const {
    // An index left by a job with more sessions than this one starts again at the first.
    return m_nRushFillConIndex >= 0 && uint64_t(m_nRushFillConIndex) < sessions ? size_t(m_nRushFillConIndex) : 0;
}

void rushFillManager::dealInTurn(size_t dealt, std::optional<int32_t> firstNumber, std::vector<SessionRows>& out) {
    const size_t sessions = m_rushfillCon.size();
    out.assign(sessions, {});
    if (sessions == 0) return;
    const size_t start = nextSession();
    for (size_t s = 0; s < sessions; ++s) {
        SessionRows& mine = out[s];
        mine.first = (s + sessions - start) % sessions;
        mine.stride = sessions;
        mine.count = mine.first < dealt ? (dealt - mine.first + sessions - 1) / sessions : 0;
        if (firstNumber) mine.firstNumber = *firstNumber + int32_t(mine.first);
    }
    m_nRushFillConIndex = int64_t((start + dealt) % sessions);
}

Status rushFillManager::fixUsingTypes() {
    vellamarConnection& first = m_rushfillCon.front()->connection();
    if (!first.m_rushfillBindMetadata.empty()) {
        const auto& held = first.m_rushfillBindMetadata;
        for (size_t j = 0; j < held.size() && j < m_aBindMetadata.size(); ++j) {
            const uint16_t bound = m_aBindMetadata[j].m_uCookedDataType, want = held[j]->m_uCookedDataType;
            if (bound != want)
                return fail(makeDriverErrorCode(&control(), std::nullopt, 515,
                                                formatText(msg::k515, j + 1, dataTypeInfo(bound).typeName, bound, dataTypeInfo(want).typeName, want)));
        }
        return {};
    }
    auto forget = [this] {
        for (auto& s : m_rushfillCon) s->connection().m_rushfillBindMetadata.clear();
    };
    for (auto& s : m_rushfillCon) {
        auto& held = s->connection().m_rushfillBindMetadata;
        held.clear();
        for (const auto& m : m_aBindMetadata) held.push_back(std::make_shared<bindMetadata>(m));
    }
    std::vector<BoundColumnType> bound;
    for (const auto& m : m_aBindMetadata) bound.push_back({m.m_uCookedDataType, m.m_uByteCount});
    const std::optional<RushFillTrace> trace =
        m_appCon.hasTraceLog() ? std::optional(RushFillTrace{m_names.table, rushFillMode(m_options)}) : std::nullopt;
    auto made = makeUsingInsert(m_parameters, bound, trace ? &*trace : nullptr);
    if (!made) {
        forget();
        const RushFillRefusal& r = made.error();
        if (rushFillMode(m_options) == RushFillMode::Require)
            return statusOf(chain(makeDriverErrorCode(&m_appCon, std::nullopt, r.requireCode, r.message), closeRushFill()));
        m_asWarningsAtTypeCast.push_back(makeDriverWarning(&m_appCon, r.tryCode, r.message));
        for (const auto& w : m_asWarningsAtTypeCast) m_asWarnings.push_back(w);
        return closeRushFill();
    }
    m_sUsingInsertValues = made->text;
    if (auto tooWide = rowSizeRefusal(made->rowSizeEstimate, m_appCon.m_config.M_uMaxUsingDataSizeInBytes)) {
        // The types stay unfixed, so that no later execution loads rows that do not fit.
        forget();
        return statusOf(chain(makeDriverErrorCode(&control(), std::nullopt, 509, tooWide->message), closeRushFill()));
    }
    return {};
}

void rushFillManager::DataMessage::reserve(size_t wanted, size_t kept) {
    if (wanted <= capacity) return;
    // Grown by half again at least, so that a session's first message does not grow it row by row;
    // and a large array even when a message is a little smaller, so that the next load gets back
    // pages this one touched, not a fresh mapping of the heap's that faults page by page.
    const size_t grown = std::max({wanted, capacity + capacity / 2, kLargeArrayBytes});
    std::unique_ptr<uint8_t[], LargeArrayRelease> larger(static_cast<uint8_t*>(allocateLargeArray(grown)), LargeArrayRelease{grown});
    kept = std::min(kept, capacity);
    if (kept > 0) std::memcpy(larger.get(), bytes.get(), kept);
    bytes = std::move(larger);
    capacity = grown;
}

Result<size_t> rushFillManager::composeDataMessage(const SessionRows& dealt, const ExecutionRows& rows, uint32_t requestLimit,
                                                   DataMessage& message) const {
    // The response-size parcel that ends the message keeps its room.
    const Bytes& resp = respParcel();
    const uint64_t room = requestLimit >= resp.size() ? requestLimit - resp.size() : 0;
    const size_t fixed = kMessageHeaderSize + resp.size();
    // A message of the default size fits at once: its pages are touched only as rows are written,
    // so the room costs what is used, and no row is copied twice. A larger room is grown into as
    // rows need it.
    constexpr uint64_t kFirstRoom = uint64_t{4} << 20;
    message.reserve(fixed + size_t(std::min(room, kFirstRoom)), 0);
    const PackedStore* packed = dealt.part ? dealt.part : rows.packed;
    const PrefixTable& prefixes = prefixTable();
    uint64_t used = 0;
    size_t placed = 0;
    for (size_t k = dealt.sent; k < dealt.count; ++k) {
        const size_t r = dealt.position(k);
        const std::optional<int32_t> number = dealt.number(k);
        // A session's rows lie apart in the host's buffer, which no hardware prefetcher follows:
        // the values of a row some rows ahead that are sent as the host wrote them are asked for
        // now, so that they are there when it is written. Those in the session's own arena follow
        // one another.
        if (constexpr size_t kRowsAhead = 8; packed && k + kRowsAhead < dealt.count)
            for (const PackedValue& v : packed->row(dealt.position(k + kRowsAhead)))
                if (!(v.flags & PackedValue::kInArena)) __builtin_prefetch(packed->bytes(v).data());
        size_t size = 0;
        for (;;) {
            const uint64_t bound = std::min<uint64_t>(room, message.capacity - fixed);
            uint8_t* const body = message.bytes.get() + kMessageHeaderSize;
            size = packed ? writeDataParcel(body + used, body + bound, prefixes, *packed, r, number)
                          : writeDataParcel(body + used, body + bound, prefixes, (*rows.values)[r], number);
            if (size != 0 || bound == room) break;
            message.reserve(fixed + size_t(std::min(room, 2 * bound)), kMessageHeaderSize + size_t(used));
        }
        if (size == 0) {
            if (k == dealt.sent) {
                // A row that alone is larger than a message can never be sent; it fails the load
                // rather than being taken for a list that fitted whole.
                const uint64_t sizes[] = {packed ? dataParcelSize(*packed, r, number.has_value())
                                                 : dataParcelSize((*rows.values)[r], number.has_value())};
                auto headFits = rowsThatFit(sizes, room, number.value_or(0));
                if (!headFits) return fail(makeDriverError(&control(), std::nullopt, headFits.error().text()));
            }
            break;
        }
        used += size;
        ++placed;
    }
    std::memcpy(message.bytes.get() + kMessageHeaderSize + used, resp.data(), resp.size());
    message.size = kMessageHeaderSize + size_t(used) + resp.size();
    return placed;
}

Status rushFillManager::sendDataMessage(size_t s, const SessionRows& dealt, size_t placed, uint64_t& fitted) {
    vellamarConnection& con = m_rushfillCon[s]->connection();
    const size_t left = dealt.count - dealt.sent;
    // The count of rows that fitted, 0 when all of them did.
    fitted = placed < left ? placed : 0;
    con.m_nRushFillCurrentRow = int64_t(fitted);
    // The header goes in front of the parcels where they were written; a session that protects its
    // messages wraps them from there into a token of their own.
    const std::span<uint8_t> message = m_messages[s].written();
    con.makeMessageInPlace(msgclass::Request, msgkind::Start, kNextRequestNumber, message);
    return ConnectionChannel(con).send(message);
}

Result<size_t> rushFillManager::composeNext(size_t s, const SessionRows& dealt, const ExecutionRows& rows) {
    const vellamarConnection& con = m_rushfillCon[s]->connection();
    const uint32_t requestLimit = std::min(con.m_params.M_uMaxMessageBodySize, con.m_config.M_uMaxRequestSizeInBytes);
    return composeDataMessage(dealt, rows, requestLimit, m_messages[s]);
}

Status rushFillManager::sendPasses(std::vector<SessionRows>& dist, const ExecutionRows& rows, uint64_t& rowsSent,
                                   const Context& ctx, std::optional<SessionCrew>& crew) {
    constexpr std::string_view kReceiveOnly = "{fn vellamar_provide(request_scope_receive_only)}";
    const size_t n = dist.size();
    // What one session's turn in a pass came to.
    struct Turn {
        bool finished = false;  // false when cut short by an exception
        Status sent;
        Status answered;
        uint64_t stored = 0;  // the rows the answer counts
        uint64_t fitted = 0;
    };
    std::vector<Turn> turns(n);
    std::vector<bool> active(n, false);
    // A session's next message, written while the answer to its last one is awaited; dropped
    // unsent when the load ends early.
    std::vector<std::optional<Result<size_t>>> ahead(n);
    m_messages.resize(n);
    // A traced load reads the answers on this thread in session order, so that its log follows one
    // session after another; otherwise each session reads its own answer on its own thread.
    const bool answerOnCrew = !tracesLoad();
    // Every session's message is written and sent on a thread of its own once more than one
    // session has rows (an execution of one row needs none); the threads end with the execution,
    // on every way out of it.
    const std::function<void(size_t)> turn = [&](size_t s) {
        Turn& t = turns[s];
        t = Turn{};
        Result<size_t> placed = ahead[s] ? std::move(*ahead[s]) : composeNext(s, dist[s], rows);
        ahead[s].reset();
        t.sent = placed ? sendDataMessage(s, dist[s], *placed, t.fitted) : fail(placed.error());
        if (t.sent) {
            // The rows after those that fitted go next whatever the answer says: their message is
            // written now, and sent only once every session's answer to this pass has been read.
            if (t.fitted != 0) {
                SessionRows after = dist[s];
                after.sent += size_t(t.fitted);
                ahead[s] = composeNext(s, after, rows);
            }
            if (answerOnCrew)
                t.answered = exec(m_rushfillCon[s]->connection(), std::string(kReceiveOnly), ctx, &t.stored);
        }
        t.finished = true;
    };
    for (;;) {
        size_t sending = 0;
        for (size_t s = 0; s < n; ++s) {
            active[s] = dist[s].sent < dist[s].count;
            sending += active[s] ? 1 : 0;
        }
        if (sending == 0) return {};
        if (auto e = ctx.err()) return fail(*e);
        // The sessions send and read their answers side by side, and no message of the next pass
        // goes out before every answer to this one is read.
        if (sending > 1 && !crew) crew.emplace(n);
        if (crew) {
            crew->runEach(active, turn);
        } else {
            for (size_t s = 0; s < n; ++s)
                if (active[s]) turn(s);
        }
        for (size_t s = 0; s < n; ++s) {
            if (!active[s]) continue;
            // A send that ended by an exception never counts as sent.
            if (!turns[s].finished)
                return fail(makeDriverError(&control(), std::nullopt, "RushFill could not write or send the rows of a session"));
            if (!turns[s].sent) return turns[s].sent;
        }
        for (size_t s = 0; s < n; ++s) {
            if (!active[s]) continue;
            if (!answerOnCrew) turns[s].answered = exec(m_rushfillCon[s]->connection(), std::string(kReceiveOnly), ctx, &turns[s].stored);
            if (!turns[s].answered) return turns[s].answered;
            rowsSent += turns[s].stored;
        }
        for (size_t s = 0; s < n; ++s) {
            if (!active[s]) continue;
            const size_t left = dist[s].count - dist[s].sent;
            auto after = rowsLeftAfterSend(left, turns[s].fitted);
            if (!after) return fail(makeDriverError(&control(), std::nullopt, after.error().text()));
            dist[s].sent = dist[s].count - *after;
        }
    }
}

// ---- begin, end, rollback, abort ------------------------------------------------------------

Status rushFillManager::beginRushFill(const Context& ctx) {
    if (!m_bConnected || m_bRushfilling) return {};
    EnterLeave leave;
    if (tracesLoad())
        leave.enter(formatText("> enter RushFillManager.beginRushFill m_bConnected=%v m_bRushfilling=%v m_sBeginLoading=%v", m_bConnected,
                             m_bRushfilling, m_names.beginLoading),
                    [this] {
                        return formatText("< leave RushFillManager.beginRushFill m_sTableName=%v m_bConnected=%v m_bRushfilling=%v "
                                        "m_bCheckRushfillErrorTable2=%v",
                                        m_names.table, m_bConnected, m_bRushfilling, m_bCheckRushfillErrorTable2);
                    });
    Status st = abortRushFill(ctx);
    if (st && !m_bConnected) return {};
    if (st) st = exec(control(), "{fn vellamar_rpo(E)}SET SESSION DateForm = IntegerDate", ctx);
    if (st) {
        st = exec(control(), m_names.beginLoading, ctx);
        if (st) m_bRushfilling = true;
    }
    if (st) st = exec(control(), "{fn vellamar_nativesql}{fn vellamar_autocommit_off}", ctx);
    if (st) st = exec(control(), "{fn vellamar_rpo(E)}" + m_sUsingInsertValues, ctx);
    if (st) {
        m_bCheckRushfillErrorTable2 = true;
        return {};
    }
    Status aborted = abortRushFill(ctx);
    Status closed = closeRushFill();
    resetLoad();
    return statusOf(chain(chain(st, aborted), closed));
}

Status rushFillManager::endRushFill(const Context& ctx) {
    if (!m_bConnected || !m_bRushfilling) return {};
    std::string warning;
    EnterLeave leave;
    if (tracesLoad())
        leave.enter(formatText("> enter %v.endRushFill m_sTableName=%v m_bConnected=%v m_bRushfilling=%v m_uNumTotalRowsSent=%v "
                               "getErrorCount=%v len(m_asWarnings)=%v",
                               traceClass(), m_names.table, m_bConnected, m_bRushfilling, m_uNumTotalRowsSent, getErrorCount(),
                               m_asWarnings.size()),
                    [this, &warning] {
                        return formatText("< leave %v.endRushFill m_sTableName=%v m_bConnected=%v m_bRushfilling=%v getErrorCount=%v "
                                          "len(m_asWarnings)=%v sWarning=%v",
                                          traceClass(), m_names.table, m_bConnected, m_bRushfilling, getErrorCount(),
                                          m_asWarnings.size(), warning);
                    });
    vellamarConnection& ctl = control();
    uint64_t count = 0;
    Status st = exec(ctl, "{fn vellamar_rpo(E)}CHECKPOINT LOADING END", ctx);
    if (st) st = exec(ctl, "{fn vellamar_commit}", ctx);
    if (st) st = exec(ctl, "{fn vellamar_rpo(E)}END LOADING", ctx, &count);
    if (st && count != m_uNumTotalRowsSent) {
        warning = makeDriverWarning(&ctl, 518,
                                    formatText("Found %v duplicate or faulty row(s) while ending RushFill of database table %v: "
                                             "expected a row count of %v, got a row count of %v",
                                             int64_t(m_uNumTotalRowsSent) - int64_t(count), m_names.table, m_uNumTotalRowsSent,
                                             count));
        m_asWarnings.push_back(warning);
    }
    if (st) st = exec(ctl, "{fn vellamar_commit}", ctx);
    if (!st) {
        // Nothing is committed yet: the load is taken back.
        Status aborted = abortRushFill(ctx);
        resetLoad();
        return statusOf(chain(st, aborted));
    }
    // From here the rows are the table's: no later failure may roll the load back or empty it.
    m_bRushfilling = false;
    st = exec(ctl, "{fn vellamar_nativesql}{fn vellamar_autocommit_on}", ctx);
    if (st && m_options.m_bManageErrorTables) {
        Status selected = selectRushFillErrorTable2(ctx);
        if (Status dropped = dropRushFillErrorTables(ctx); !dropped) {
            resetLoad();
            return statusOf(chain(selected, dropped));
        }
        st = selected;
    }
    std::optional<Error> err = chain(st, closeRushFill());
    resetLoad();
    return statusOf(err);
}

Status rushFillManager::rollbackRushFill(const Context& ctx) {
    if (!m_bConnected || !m_bRushfilling) return {};
    EnterLeave leave;
    if (tracesLoad())
        leave.enter(formatText("> enter RushFillManager.rollbackRushFill m_sTableName=%v m_bConnected=%v m_bRushfilling=%v "
                               "m_uNumTotalRowsSent=%v m_bCheckRushfillErrorTable2=%v getErrorCount=%v len(m_asWarnings)=%v",
                               m_names.table, m_bConnected, m_bRushfilling, m_uNumTotalRowsSent, m_bCheckRushfillErrorTable2,
                               getErrorCount(), m_asWarnings.size()),
                    [this] {
                        return formatText("< leave RushFillManager.rollbackRushFill m_sTableName=%v m_bConnected=%v m_bRushfilling=%v "
                                          "getErrorCount=%v len(m_asWarnings)=%v",
                                          m_names.table, m_bConnected, m_bRushfilling, getErrorCount(), m_asWarnings.size());
                    });
    Status st = abortRushFill(ctx);
    if (st) st = closeRushFill();
    resetLoad();
    return st;
}

Status rushFillManager::abortRushFill(const Context& ctx) {
    if (!m_bConnected) return {};
    bool locked = false;
    EnterLeave leave;
    if (tracesLoad())
        leave.enter(formatText("> enter RushFillManager.abortRushFill m_sTableName=%v m_bConnected=%v m_bRushfilling=%v "
                             "m_bCheckRushfillErrorTable2=%v",
                             m_names.table, m_bConnected, m_bRushfilling, m_bCheckRushfillErrorTable2),
                    [this, &locked] {
                        return formatText("< leave RushFillManager.abortRushFill m_sTableName=%v rushfillTableLocked=%v", m_names.table, locked);
                    });
    const bool ours = m_bRushfilling;
    if (ours) {
        // The load's sessions may be in any state; the abort runs on fresh ones.
        if (auto st = closeRushFill(); !st) return st;
        if (auto st = connectRushFill(ctx); !st) return st;
    } else {
        auto probe = runQuery(control(), "SELECT 1 FROM " + m_names.table + " WHERE 1=2", ctx);
        if (!probe) {
            if (getErrorCode(probe.error()) != 2652) return fail(probe.error());
            locked = true;
        }
    }
    if (locked) {
        // A load that this job did not begin belongs to someone else: it is neither ended nor
        // emptied, and its error tables stay.
        if (m_appCon.hasDebugLog())
            debugLog(formatText("RushFillManager.abortRushFill m_sTableName=%v is being loaded by another job; leaving it alone",
                              m_names.table));
        return {};
    }
    Status held;
    if (ours) {
        vellamarConnection& ctl = control();
        for (const std::string& text : {std::string("{fn vellamar_nativesql}{fn vellamar_autocommit_on}"), m_names.beginLoading,
                                        std::string("{fn vellamar_nativesql}{fn vellamar_autocommit_off}"),
                                        std::string("{fn vellamar_rpo(E)}END LOADING"), std::string("{fn vellamar_commit}"),
                                        std::string("{fn vellamar_nativesql}{fn vellamar_autocommit_on}")}) {
            if (auto st = exec(ctl, text, ctx); !st) return st;
        }
        if (m_bCheckRushfillErrorTable2) held = selectRushFillErrorTable2(ctx);
        held = statusOf(chain(held, exec(ctl, "{fn vellamar_rpo(E)}DELETE " + m_names.table + " ALL", ctx)));
    }
    return statusOf(chain(held, dropRushFillErrorTables(ctx)));
}

void rushFillManager::resetLoad() {
    m_bRushfilling = false;
    m_uNumTotalRowsSent = 0;
    m_nCurrentRowNumber = 0;
    m_bCheckRushfillErrorTable2 = false;
}

// ---- error tables ---------------------------------------------------------------------------

Status rushFillManager::verifyRushFillErrorTable1RowCount(uint64_t expected, uint64_t firstRowNumber, const Context& ctx) {
    const std::string& e1 = m_names.errorTable1;
    const std::string query = "{fn vellamar_values_off}LOCKING " + e1 + " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + e1 +
                              " WHERE CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 FOR 4) AS BYTE(4)) >= '" +
                              hex8(firstRowNumber) + "'xb";
    uint64_t count = 0;
    EnterLeave leave;
    if (m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.verifyRushFillErrorTable1RowCount m_uErrorQueryCount=%v m_uErrorQueryInterval=%v "
                               "uExpectedRowCount=%v uFirstRowNumber=%v sQuery=%v",
                               m_options.m_uErrorQueryCount, m_options.m_uErrorQueryInterval, expected, firstRowNumber, query),
                    [&e1, expected, &count] {
                        return formatText("< leave RushFillManager.verifyRushFillErrorTable1RowCount m_sTableNameErr1=%v "
                                          "uExpectedRowCount=%v uActualRowCount=%v",
                                          e1, expected, count);
                    });
    for (uint32_t attempt = 1; count != expected; ++attempt) {
        if (attempt > m_options.m_uErrorQueryCount)
            return fail(makeDriverErrorCode(&sqlSession(), std::nullopt, 517,
                                            formatText("Expected row count %v but obtained row count %v from RushFill error table %v",
                                                     expected, count, e1)));
        if (m_appCon.hasDebugLog())
            debugLog(formatText("RushFillManager.verifyRushFillErrorTable1RowCount m_sTableNameErr1=%v uAttempt=%v", e1, attempt));
        if (attempt > 1)
            if (auto st = waitOrEnd(ctx, std::chrono::milliseconds(m_options.m_uErrorQueryInterval)); !st) return st;
        auto r = runQuery(sqlSession(), query, ctx);
        if (!r) return fail(r.error());
        count = (!r->rows.empty() && !r->rows[0].empty()) ? uint64_t(asInt(r->rows[0][0]).value_or(0)) : 0;
    }
    return {};
}

Status rushFillManager::selectRushFillErrorTable1Rows(uint64_t rowsToSend, uint64_t rowsSent, uint64_t firstRowNumber,
                                                      const Context& ctx) {
    const std::string& e1 = m_names.errorTable1;
    const std::string query = "{fn vellamar_values_off}LOCKING " + e1 +
                              " FOR ACCESS SELECT ErrorCode, ErrorFieldName, CAST(SUBSTRING(DataParcel FROM BYTES(DataParcel) - 3 "
                              "FOR 4) AS BYTE(4)) AS RowNumber FROM " +
                              e1 + " WHERE RowNumber >= '" + hex8(firstRowNumber) + "'xb ORDER BY RowNumber";
    EnterLeave leave;
    if (m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.selectRushFillErrorTable1Rows m_sTableNameErr1=%v m_bBatchInsert=%v "
                               "numRowsToSend=%v numRowsSent=%v uFirstRowNumber=%v sQuery=%v",
                               e1, m_bBatchInsert, rowsToSend, rowsSent, firstRowNumber, query),
                    [this, &e1] { return formatText("< leave RushFillManager.selectRushFillErrorTable1Rows m_sTableNameErr1=%v %v", e1,
                                                    storedErrorsText()); });
    auto r = runQuery(sqlSession(), query, ctx);
    if (!r) return fail(r.error());
    std::vector<std::string> texts;
    for (const auto& row : r->rows) {
        if (row.size() < 3) continue;
        const uint16_t code = static_cast<uint16_t>(asInt(row[0]).value_or(0));
        std::string field;
        if (auto p = std::get_if<std::string>(&row[1])) field = p->size() >= 2 ? p->substr(2) : *p;
        uint64_t rowNumber = 0;
        if (auto b = std::get_if<std::vector<uint8_t>>(&row[2]))
            for (uint8_t byte : *b) rowNumber = (rowNumber << 8) | byte;
        const std::string place = m_names.table + "." + quoteName(field);
        std::string message =
            m_bBatchInsert ? formatText("RushFill failed to insert %v of %v batched rows. Batched row %v failed to insert because of "
                                      "Vellamar Database error %v in %v",
                                      rowsToSend - std::min(rowsSent, rowsToSend), rowsToSend, rowNumber - firstRowNumber + 1, code, place)
                           : formatText("RushFill failed to insert row because of Vellamar Database error %v in %v", code, place);
        texts.push_back(formatError(std::nullopt, "[Version %v] [Session %v] [Vellamar Database] [Error %v] %v", versionNumber(),
                                    sqlSession().m_uSessionNumber, code, message)
                            .text());
    }
    m_appCon.m_mapRequestToErrors[m_sNativeSQL] = std::move(texts);
    return {};
}

Status rushFillManager::selectRushFillErrorTable2(const Context& ctx) {
    const std::string& e2 = m_names.errorTable2;
    EnterLeave leave;
    if (m_appCon.hasTraceLog())
        leave.enter(formatText("> enter RushFillManager.selectRushFillErrorTable2 m_sTableNameErr2=%v", e2),
                    [&e2] { return formatText("< leave RushFillManager.selectRushFillErrorTable2 m_sTableNameErr2=%v", e2); });
    int64_t rowCount = -1;
    {
        const std::string query = "{fn vellamar_values_off}LOCKING " + e2 + " FOR ACCESS SELECT CAST(COUNT(*) AS BIGINT) FROM " + e2;
        EnterLeave counting;
        if (m_appCon.hasTraceLog())
            counting.enter(formatText("> enter RushFillManager.getRushFillErrorTable2RowCount sQuery=%v", query), [&e2, &rowCount] {
                return formatText("< leave RushFillManager.getRushFillErrorTable2RowCount m_sTableNameErr2=%v rowCount=%v", e2, rowCount);
            });
        auto counted = runQuery(control(), query, ctx);
        if (!counted) return fail(counted.error());
        rowCount = (!counted->rows.empty() && !counted->rows[0].empty()) ? asInt(counted->rows[0][0]).value_or(-1) : -1;
    }
    if (rowCount == 0) return {};
    const std::string query = "{fn vellamar_values_off}LOCKING " + e2 + " FOR ACCESS SELECT * FROM " + e2;
    EnterLeave selecting;
    if (m_appCon.hasTraceLog())
        selecting.enter(formatText("> enter RushFillManager.selectRushFillErrorTable2Rows m_sTableNameErr2=%v rowCount=%v sQuery=%v", e2,
                                   rowCount, query),
                        [this, &e2] {
                            return formatText("< leave RushFillManager.selectRushFillErrorTable2Rows m_sTableNameErr2=%v %v", e2,
                                              storedErrorsText());
                        });
    auto r = runQuery(control(), query, ctx);
    if (!r) return fail(r.error());
    constexpr size_t kShown = 64000;
    std::vector<std::string> texts;
    int64_t number = 0;
    for (const auto& row : r->rows) {
        ++number;
        std::string data;
        bool afterDump = false;
        for (size_t i = 0; i < row.size(); ++i) {
            if (!afterDump) data += '\n';
            const std::string name = i < r->columns.size() ? r->columns[i] : std::string();
            if (auto b = std::get_if<std::vector<uint8_t>>(&row[i])) {
                const size_t shown = std::min(b->size(), kShown);
                data += name + formatText(": byte array length=%v bytes, dump length=%v bytes\n", b->size(), shown);
                data += hexDump(std::span<const uint8_t>(b->data(), shown));
                afterDump = true;
            } else {
                const std::string text = valueText(row[i]);
                data += name + "=" + text.substr(0, kShown);
                if (text.size() > kShown) data += formatText(" (only showing string length %v of %v)", kShown, text.size());
                afterDump = false;
            }
        }
        // The row's data is an argument, never part of the format.
        std::string message = formatText("A row count of %v was found in RushFill table %v. A row count of 0 was expected. Row %v has "
                                       "Unique Primary Index violation for data: %v",
                                       rowCount, e2, number, data);
        texts.push_back(makeDriverErrorCode(&control(), std::nullopt, 519, std::move(message)).text());
    }
    m_appCon.m_mapRequestToErrors[m_sNativeSQL] = std::move(texts);
    return {};
}

// ---- rows from a file -----------------------------------------------------------------------

Status rushFillManager::executeFile(uint64_t& activityCount, const Context& ctx) {
    if (!m_fileImporter) return fail(makeDriverErrorCode(&m_appCon, std::nullopt, 512, "No bound parameter values specified"));
    auto readError = [this](const std::optional<Error>& cause) {
        return fail(makeDriverErrorCode(&m_appCon, cause, 543,
                                        formatText("Cannot RushFill because an error occured while reading data from the file %v",
                                                 m_fileImporter->getFileName())));
    };
    const uint32_t segmentSize = m_appCon.m_params.M_uMaxMessageBodySize;
    BatchSegment segment = m_fileImporter->getBatchSegment(segmentSize, true);
    if (segment.err || segment.parseError || segment.rows.empty())
        return readError(segment.err ? segment.err
                                     : std::optional<Error>(Error::fromText(formatText("the file %v contains no records",
                                                                           m_fileImporter->getFileName()))));
    m_bBatchInsert = true;
    uint64_t rowsToSend = segment.rows.size();
    m_traced = {rowsToSend, 1};
    uint64_t rowsSent = 0;
    if (auto st = connectRushFill(ctx); !st) return st;
    // A segment's rows are all sent before the next segment is read.
    std::vector<ImportedRow> current = std::move(segment.rows);
    ExecutionRows rows;
    rows.values = &current;
    std::optional<SessionCrew> crew;
    std::vector<SessionRows> dist;
    if (auto st = distributeFileRows(current, dist); !st) return st;
    if (auto st = beginRushFill(ctx); !st) return st;
    for (;;) {
        if (auto st = sendPasses(dist, rows, rowsSent, ctx, crew); !st) return st;
        segment = m_fileImporter->getBatchSegment(segmentSize, true);
        if (segment.err || segment.parseError) return readError(segment.err);
        if (segment.rows.empty()) break;
        rowsToSend += segment.rows.size();
        m_traced.rowsToSend = rowsToSend;
        current = std::move(segment.rows);
        if (auto st = distributeFileRows(current, dist); !st) return st;
    }
    return finishExecution(rowsToSend, rowsSent, 1, activityCount, ctx);
}

Status rushFillManager::distributeFileRows(const std::vector<std::vector<VellamarValue>>& rows, std::vector<SessionRows>& out) {
    const size_t expected = m_parameters.size();
    size_t actual = 0;  // values of the last row dealt
    EnterLeave leave;
    if (tracesLoad())
        leave.enter(formatText("> enter rushFillManagerCSV.distributeRows m_sTableName=%v numExpectedBoundParameterValues=%v "
                               "len(m_rushfillCon)=%v numRowsToSend=%v uFirstRowNumber=%v",
                               m_names.table, expected, m_rushfillCon.size(), rows.size(), m_traced.firstRowNumber),
                    [this, &out, &actual] { return distributeLeaveText(out, actual); });
    auto& held = m_rushfillCon.front()->connection().m_rushfillBindMetadata;
    // The rows before a refused one were dealt and took their turns.
    auto refuse = [&](size_t k, Error err) -> Status {
        dealInTurn(k, std::nullopt, out);
        if (k > 0) actual = rows[k - 1].size();
        return fail(std::move(err));
    };
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        if (row.size() != expected)
            return refuse(k, makeDriverErrorCode(&control(), std::nullopt, 513,
                                                 formatText("Batched row %v actual bound parameter count %v differs from expected "
                                                          "bound parameter count %v",
                                                          k + 1, row.size(), expected)));
        for (size_t j = 0; j < row.size(); ++j) {
            // The length of a text travels in two bytes: a longer field could only be cut or wrap.
            if (row[j].m_bPresent && row[j].m_abyValue.size() > 65535)
                return refuse(k, makeDriverError(&control(), std::nullopt,
                                                 formatText("Cannot RushFill field %v of %v bytes in batched row %v: a field of a "
                                                          "file holds at most 65535 bytes",
                                                          j + 1, row[j].m_abyValue.size(), k + 1)));
        }
        if (k == 0) {
            if (!held.empty()) {
                for (size_t j = 0; j < held.size() && j < m_aBindMetadata.size(); ++j) {
                    const uint16_t mine = m_aBindMetadata[j].m_uCookedDataType, want = held[j]->m_uCookedDataType;
                    if (mine != want)
                        return refuse(k, makeDriverErrorCode(&control(), std::nullopt, 515,
                                                             formatText(msg::k515, j + 1, dataTypeInfo(mine).typeName, mine,
                                                                      dataTypeInfo(want).typeName, want)));
                }
            } else {
                for (auto& s : m_rushfillCon) {
                    auto& h = s->connection().m_rushfillBindMetadata;
                    for (const auto& m : m_aBindMetadata) h.push_back(std::make_shared<bindMetadata>(m));
                }
            }
        }
    }
    dealInTurn(rows.size(), std::nullopt, out);
    if (!rows.empty()) actual = rows.back().size();
    return {};
}

// ---- the request layer's side -----------------------------------------------------------------

BulkHandOff handOffRushFill(VellamarRows& rows, const Context& ctx, std::span<const sqlaccess::Value> bindValues) {
    vellamarConnection& c = rows.con();
    const std::string key(escape::trimSpace(rows.m_sNativeSQL));
    if (c.hasDebugLog()) debugLog(formatText("m_mapRequestToManager=%v", c.m_mapRequestToManager.size()));
    std::shared_ptr<rushFillManager> job;
    if (auto it = c.m_mapRequestToManager.find(key); it != c.m_mapRequestToManager.end() && it->second &&
                                                       it->second->kind() == bulkJob::Kind::RushFill)
        job = std::static_pointer_cast<rushFillManager>(it->second);
    if (!job || job->hadWarningsAtNew() || !job->isConnected()) {
        auto made = rushFillManager::newRushFillManager(rows, ctx);
        if (made.err) return {true, made.err};
        job = std::move(made.job);
        job->setWarningsAtNew(!job->getWarnings().empty());
        c.m_mapRequestToManager[key] = job;
    }
    if (job->hadWarningsAtNew()) return {false, std::nullopt};
    c.m_mapRequestToErrors.erase(rows.m_sNativeSQL);
    job->setWarnings({});
    uint64_t count = 0;
    Status st;
    if (rows.m_fileImporter) {
        job->setFileImporter(rows.m_fileImporter);
        st = job->executeInsert(count, {}, ctx);
    } else {
        st = job->executeInsert(count, bindValues, ctx);
    }
    rows.m_uActivityCount = count;
    if (!st) return {true, st.error()};
    if (!job->getWarningsAtTypeCast().empty()) return {false, std::nullopt};
    rows.m_bFreedSpool = true;
    return {true, std::nullopt};
}

Status endBulkLoadJobs(VellamarRows& rows, const Context& ctx) {
    vellamarConnection& c = rows.con();
    if (c.m_mapRequestToManager.empty()) return {};
    std::vector<std::shared_ptr<rushFillManager>> jobs;
    for (auto& [key, job] : c.m_mapRequestToManager)
        if (job && job->kind() == bulkJob::Kind::RushFill) jobs.push_back(std::static_pointer_cast<rushFillManager>(job));
    const bool rollback = iequals(rows.m_sNativeSQL, "ABORT") || iequals(rows.m_sNativeSQL, "ROLLBACK");
    std::optional<Error> joined;
    for (auto& job : jobs) {
        const bool end = rows.m_bCommitRequest && !rows.m_bBypassTxCommands && !job->alreadyAutoCommitted() &&
                         !job->saveErrorsAndWarnings();
        // Only a load under way has anything to end or roll back; the warnings and errors of a job
        // that is not loading (a TRY request refused at its checks) stay readable.
        if ((!end && !rollback) || !job->rushfilling()) continue;
        job->getAppCon().m_mapRequestToErrors.erase(rows.m_sNativeSQL);
        job->setWarnings({});
        joined = chain(joined, end ? job->endRushFill(ctx) : job->rollbackRushFill(ctx));
    }
    return statusOf(joined);
}

Status closeBulkJobs(vellamarConnection& con) {
    std::optional<Error> joined;
    auto jobs = std::move(con.m_mapRequestToManager);
    con.m_mapRequestToManager.clear();
    for (auto& [key, job] : jobs) {
        if (con.hasDebugLog()) debugLog(formatText("found in con.m_mapRequestToManager key=%v", key));
        if (!job) continue;
        Context ctx = Context::background();
        std::function<void()> cancel;
        if (con.m_params.M_uRequestTimeout != 0) {
            auto [child, c] = Context::withTimeout(ctx, std::chrono::seconds(con.m_params.M_uRequestTimeout));
            ctx = child;
            cancel = c;
        }
        joined = chain(joined, job->closeForConnectionClose(ctx));
        if (cancel) cancel();
        if (con.hasDebugLog()) debugLog(formatText("delete from con.m_mapRequestToManager key=%v", key));
    }
    return statusOf(joined);
}

}  // namespace vellamar::driver
