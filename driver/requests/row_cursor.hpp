// The cursor of a rows object over its rows: the result set's columns, read from the response's
// metadata parcels, and how its records are decoded; the response message being read and the
// parcel the cursor stands at; whether a fake result set is current and its row read; the bulk
// export whose rows stand in for the request's. Its steps take what they need of the request's
// options and the connection as values (parse and decode options), so they reach nothing but the
// cursor. The rows object (rows.hpp) is made of this, its request (request_exchange.hpp) and its
// options (request_options.hpp); the steps that fetch further messages, and the fake row, whose
// values are the request's, are the rows object's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/row_values.hpp"

namespace vellamar::driver {

class bulkExport;    // driver/requests/bulk_jobs.hpp
struct ColumnShape;  // driver/requests/column_descriptions.hpp

class RowCursor {
public:
    // The column lists take the room of an ended request's lists, when they have none of their
    // own, and give theirs back when the object ends: a request that reads a result's metadata
    // then grows no list. Lists read from one small PrepInfo parcel alone are handed on with that
    // parcel, so that a request whose parcel is the same, byte for byte, takes its columns as they
    // are (without DEBUG lines, which the reading writes); any other lists are handed on empty.
    // No other object, nor the connection, is reached, so an object may end on any thread, after
    // its connection. Returns whether the lists came from the kept room.
    bool takeKeptColumnRoom();
    void giveColumnRoomBack() noexcept;
    // The columns and parameters as `md` describes them, read from no parcel (an export
    // session's columns come from the bound values that describe its block).
    void describeAs(ResultMetadata md) {
        m_metadata = std::move(md);
        forgetColumnSource();
    }
    // The result columns described as `md` describes them (a bulk export's control rows take
    // those of the statement being exported); the parameters stay.
    void describeColumnsAs(const ResultMetadata& md) {
        m_metadata.m_aColumnMetadata = md.m_aColumnMetadata;
        m_metadata.m_asColumnNames = md.m_asColumnNames;
        m_metadata.m_atColumnScanTypes = md.m_atColumnScanTypes;
        forgetColumnSource();
    }
    // The lists emptied for the next statement's metadata.
    void clearColumns() noexcept {
        m_metadata.m_aParamMetadata.clear();
        m_metadata.m_aColumnMetadata.clear();
        m_metadata.m_asColumnNames.clear();
        m_metadata.m_atColumnScanTypes.clear();
        forgetColumnSource();
    }
    // The cursor stands at the first parcel of `view`, which lies in `message`.
    void standAt(SharedBytes message, std::span<const uint8_t> view) {
        m_currentMessage = std::move(message);
        m_abyCurrentParcelHeader = view;
    }
    // Nothing more is read: what is left of the message is damaged or unwanted.
    void stop() noexcept { m_abyCurrentParcelHeader = {}; }

    // The statement's columns read from its DataInfo, PrepInfo or StatementInfo parcel (the whole
    // parcel, header included) into lists made ready for them.
    Status parseDataInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, const MetadataParseOptions& opts);
    Status parsePrepInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, const MetadataParseOptions& opts);
    Status parseStatementInfoParcel(std::span<const uint8_t> parcel, const MetadataParseOptions& opts);
    // The record `row`, which lies in `buffer`, decoded into one slot per column.
    Status decodeRow(const SharedBytes& buffer, std::span<const uint8_t> row, std::span<sqlaccess::Value> dest,
                     const RowDecodeOptions& opts) const;
    // Which column descriptions the current result set gives: the fake result set's, or the
    // statement's (`noExecute`: the request was not executed, and only its fake result set is).
    ColumnShape columnShape(bool noExecute) const;

    // The fake result set of a statement comes before its own: one row that describes it, read
    // once. Verbs move it on; questions read it.
    void offerFakeRow() noexcept { m_nFakeState = FakeState::Pending; }
    void markFakeRowDelivered() noexcept { m_nFakeState = FakeState::Delivered; }
    // The statement's own result set is current.
    void leaveFakeResultSet() noexcept { m_nFakeState = FakeState::None; }
    bool fakeResultSetCurrent() const noexcept { return m_nFakeState != FakeState::None; }
    bool fakeRowPending() const noexcept { return m_nFakeState == FakeState::Pending; }
    bool fakeRowDelivered() const noexcept { return m_nFakeState == FakeState::Delivered; }
    // The state as a number, as the rows' text form shows it: 0 none, 1 pending, 2 delivered.
    int fakeStateNumber() const noexcept { return static_cast<int>(m_nFakeState); }

    // The parcel views of `message` stay valid while the cursor holds it.
    void holdMessage(SharedBytes message) { m_currentMessage = std::move(message); }

    // In the record's order: m_aParamMetadata, m_aColumnMetadata, m_asColumnNames, m_atColumnScanTypes.
    ResultMetadata m_metadata;
    // The control rows of a bulk export, whose rows the cursor hands on.
    std::shared_ptr<bulkExport> m_rushoutputManager;
    // The cursor hands on the rows of `job` from now on, or again its own.
    void handOnExport(std::shared_ptr<bulkExport> job) noexcept { m_rushoutputManager = std::move(job); }
    void stopHandingOnExport() noexcept { m_rushoutputManager.reset(); }

protected:
    enum class FakeState : int { None = 0, Pending = 1, Delivered = 2 };
    // The fake result set put aside while the statement's own rows are read by the cursor, and
    // put back as it was.
    FakeState setFakeResultSetAside() noexcept { return std::exchange(m_nFakeState, FakeState::None); }
    void putFakeResultSetBack(FakeState saved) noexcept { m_nFakeState = saved; }

    // The rest of the current response message from the parcel being read. The message is held
    // by `m_currentMessage`, so the view stays valid.
    std::span<const uint8_t> m_abyCurrentParcelHeader;
    SharedBytes m_currentMessage;
    // Reused for the texts that the row path writes for numbers, dates and periods.
    std::string m_cellText;
    // How the current result set's columns are read; follows its metadata.
    RowDecodePlan m_decodePlan;

private:
    // Lists changed other than by reading one PrepInfo parcel into empty lists: they are no
    // longer what a kept parcel describes.
    void forgetColumnSource() noexcept { m_columnSource.clear(); }
    // Lists about to be read into: kept room taken where they have none. Returns whether the kept
    // columns are those of the PrepInfo parcel `parcel` (of `prepInfoFlavor`), when there is one.
    bool readyColumnLists(std::optional<uint16_t> prepInfoFlavor, std::span<const uint8_t> parcel,
                          const MetadataParseOptions& opts);

    FakeState m_nFakeState = FakeState::None;
    // Not part of the record: the flavor, the value mode and the bytes of the PrepInfo parcel
    // that the column lists hold exactly the columns of; empty when they hold anything else.
    Bytes m_columnSource;
};

}  // namespace vellamar::driver
