// The answer to a request: each statement's success or failure parcel, the metadata of its
// result in the form the client asked for and its rows, framed as a stream of parcels that is
// sent in messages no larger than the client's response limit.
#include "testing/gateway/request_engine.hpp"

#include <algorithm>
#include <utility>

#include "testing/gateway/bulk_loading.hpp"
#include "testing/gateway/messages.hpp"
#include "testing/gateway/request_engine_internal.hpp"

namespace vellamar::gateway {

namespace request_engine_detail {

Bytes parcel(uint16_t flavor, const Bytes& body) { return makeParcel(flavor, body); }

}  // namespace request_engine_detail

namespace {

using namespace request_engine_detail;

Bytes text16(std::string_view s) {
    Bytes b;
    b.reserve(2 + s.size());
    ByteWriter w(b);
    w.u16(static_cast<uint16_t>(s.size()));
    w.text(s);
    return b;
}

// The 2-byte length field of PrepInfo: precision and scale for DECIMAL, width and scale for a
// PERIOD, else the byte count (as much of it as fits).
uint16_t shortLength(const ColumnType& t) {
    if (t.code == dtype::Decimal) return static_cast<uint16_t>((t.precision << 8) | t.scale);
    if (t.code >= dtype::PeriodDate && t.code <= dtype::PeriodTimestampTz) return static_cast<uint16_t>((t.byteCount << 8) | t.scale);
    return static_cast<uint16_t>(std::min<uint64_t>(t.byteCount, 65535));
}

bool isCharacter(uint16_t code) {
    return code == dtype::Char || code == dtype::Varchar || code == dtype::LongVarchar || code == dtype::Clob ||
           code == dtype::Json || code == dtype::Xml;
}

// The metadata parcels of a result: the form the client asked for (statement information when
// its options say so, the extended column form with LOB support, the short form otherwise).
std::vector<Bytes> metadataParcels(const std::vector<EngineColumn>& cols, const Bytes& options) {
    const bool declared = std::all_of(cols.begin(), cols.end(), [](const EngineColumn& c) { return c.declared.has_value(); });
    const bool wantSIP = options.size() > 5 && options[5] == 'Y';
    const bool useLOB = !options.empty() && options[0] == 'M';
    if (declared && wantSIP) {
        Bytes info;
        ByteWriter w(info);
        uint16_t position = 0;
        for (const auto& col : cols)
            w.bytes(statementInfoItem(StatementInfoUse::ResultColumn, "", "", col.name, ++position, *col.declared, col.nullable));
        return {parcel(kStatementInfo, info), parcel(kStatementInfoEnd, {})};
    }
    Bytes info(8, 0);
    ByteWriter iw(info);
    iw.u16(0);
    iw.u16(static_cast<uint16_t>(cols.size()));
    const bool extended = declared && useLOB;
    for (const auto& col : cols) {
        iw.u16(col.type);
        if (extended) {
            const ColumnType& t = *col.declared;
            if (t.code == dtype::Decimal) {
                iw.u32(t.precision);
                iw.u32(t.scale);
            } else if (t.code >= dtype::PeriodDate && t.code <= dtype::PeriodTimestampTz) {
                iw.u32(static_cast<uint32_t>(t.byteCount));
                iw.u32(t.scale);
            } else {
                iw.u64(t.byteCount);
            }
            iw.u8(isCharacter(t.code) ? 1 : 0);
            iw.u8(0);
        } else {
            iw.u16(col.declared ? shortLength(*col.declared) : col.lengthField);
        }
        iw.bytes(text16(col.name));
        iw.bytes(text16(""));
        iw.bytes(text16(col.name));
    }
    return {parcel(extended ? kPrepInfoX : kPrepInfo, info)};
}

}  // namespace

namespace request_engine_detail {

Bytes failureBody(uint16_t statement, uint16_t code, const std::string& text) {
    Bytes body;
    ByteWriter w(body);
    w.u16(statement);
    w.u16(0);
    w.u16(code);
    w.u16(static_cast<uint16_t>(std::min<size_t>(text.size(), 65000)));
    w.text(std::string_view(text).substr(0, 65000));
    return body;
}

}  // namespace request_engine_detail

Bytes RequestEngine::message(const Conn& c, uint8_t kind, const std::vector<Bytes>& parcels) const {
    size_t body = 0;
    for (const auto& p : parcels) body += p.size();
    Bytes m = header(c, kind, body);
    m.reserve(kHeader + body);
    for (const auto& p : parcels) m.insert(m.end(), p.begin(), p.end());
    return m;
}

Bytes RequestEngine::header(const Conn& c, uint8_t kind, size_t body) const {
    Bytes m(kHeader, 0);
    m[0] = 3;
    m[1] = kResponseClass;
    m[2] = kind;
    m[3] = static_cast<uint8_t>(body >> 24);
    m[4] = static_cast<uint8_t>(body >> 16);
    // Bit 0 of byte 5 tells the client whether the session is inside a transaction.
    m[5] = c.inTransaction ? 7 : 6;
    m[8] = static_cast<uint8_t>(body >> 8);
    m[9] = static_cast<uint8_t>(body);
    const uint32_t session = c.sessionNumber ? c.sessionNumber : m_sessionNumber;
    for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<uint8_t>(session >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) m[32 + i] = static_cast<uint8_t>(c.requestNumber >> (24 - 8 * i));
    m[37] = 191;
    return m;
}

// The next message of the pending stream: as many whole parcels as the response limit allows,
// at least one.
Reply RequestEngine::nextMessage(Conn& c, uint8_t kind) {
    std::vector<PendingParcel> out;
    size_t size = 0;
    while (!c.pending.empty() && (out.empty() || size + c.pending.front().size() <= c.responseLimit)) {
        size += c.pending.front().size();
        out.push_back(std::move(c.pending.front()));
        c.pending.pop_front();
    }
    // The parcels built for this reply follow the header in one buffer; a shared run is a piece
    // of its own.
    Reply reply;
    Bytes run = header(c, kind, size);
    for (auto& p : out) {
        if (!p.shared) {
            run.insert(run.end(), p.own.begin(), p.own.end());
            continue;
        }
        if (!run.empty()) reply.pieces.push_back(std::make_shared<const Bytes>(std::exchange(run, {})));
        reply.pieces.push_back(std::move(p.shared));
    }
    if (!run.empty()) reply.pieces.push_back(std::make_shared<const Bytes>(std::move(run)));
    return reply;
}

Reply RequestEngine::respond(Conn& c, uint8_t kind, const std::string& text, const std::vector<Row>& rows,
                             const std::string& missingFile) {
    c.pending.clear();
    if (!missingFile.empty()) {
        // The request cannot run without the file it named.
        EngineStatement s;
        s.failureCode = 3580;
        s.failureText = "The file " + missingFile + " requested from the client did not arrive.";
        return respondWith(c, kind, {std::move(s)});
    }
    // A test may script the answer to the run-startup parcel like that to any request text.
    if (text == "<run startup>" && !m_scripts.contains(text)) return respondWith(c, kind, {EngineStatement{}});
    const Ran ran = run(c, text, rows);
    return respondWith(c, kind, ran.statements());
}

Reply RequestEngine::respondWith(Conn& c, uint8_t kind, const std::vector<EngineStatement>& statements) {
    c.pending.clear();
    uint16_t number = 0;
    for (const auto& s : statements) {
        ++number;
        Bytes outcome;
        ByteWriter w(outcome);
        if (s.failureCode) {
            c.pending.push_back(parcel(kFailure, failureBody(static_cast<uint16_t>(number + s.failedRow), s.failureCode, s.failureText)));
            break;  // a failing statement ends the request
        }
        w.u16(number);
        w.u32(static_cast<uint32_t>(s.activityCount));
        w.u16(s.warningCode);
        w.u16(static_cast<uint16_t>(s.columns.size()));
        w.u16(s.activityType);
        w.u16(static_cast<uint16_t>(s.warningText.size()));
        w.text(s.warningText);
        c.pending.push_back(parcel(kSuccess, outcome));
        for (const auto& p : s.extraParcels) c.pending.push_back(p);
        if (!s.columns.empty()) {
            for (auto& p : metadataParcels(s.columns, c.options)) c.pending.push_back(std::move(p));
            // With LOB support a row larger than a response goes in pieces, one message each.
            const bool pieces = !c.options.empty() && c.options[0] == 'M';
            const size_t piece = c.responseLimit > 200 ? c.responseLimit - 100 : 100;
            for (const auto& r : s.rows) {
                if (!pieces || r.size() + 8 <= c.responseLimit) {
                    c.pending.push_back(parcel(kRecord, r));
                    continue;
                }
                for (size_t at = 0; at < r.size(); at += piece) {
                    const auto end = r.begin() + static_cast<std::ptrdiff_t>(std::min(r.size(), at + piece));
                    c.pending.push_back(parcel(kMultipartRecord, Bytes(r.begin() + static_cast<std::ptrdiff_t>(at), end)));
                }
                c.pending.push_back(parcel(kEndMultipartRecord, {}));
            }
        }
        c.pending.push_back(parcel(kEndStatement, {}));
    }
    c.pending.push_back(parcel(kEndRequest, {}));
    return nextMessage(c, kind);
}

}  // namespace vellamar::gateway
