// The cursor of a rows object over its rows: the result set's columns and how they are decoded,
// the response message being read and the parcel the cursor stands at, the fake row's step and
// the bulk export whose rows stand in for the request's. The rows object (rows.hpp) is made of
// this, its request (request_exchange.hpp) and its options (request_options.hpp); the steps that
// fetch further messages are the rows object's.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/row_values.hpp"

namespace vellamar::driver {

class bulkExport;  // driver/requests/bulk_jobs.hpp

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
    // Lists changed other than by reading one PrepInfo parcel into empty lists: they are no
    // longer what a kept parcel describes.
    void forgetColumnSource() noexcept { m_columnSource.clear(); }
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

    // In the record's order: m_aParamMetadata, m_aColumnMetadata, m_asColumnNames, m_atColumnScanTypes.
    ResultMetadata m_metadata;
    int m_nFakeState = 0;
    // The control rows of a bulk export, whose rows the cursor hands on.
    std::shared_ptr<bulkExport> m_rushoutputManager;
    // The cursor hands on the rows of `job` from now on, or again its own.
    void handOnExport(std::shared_ptr<bulkExport> job) noexcept { m_rushoutputManager = std::move(job); }
    void stopHandingOnExport() noexcept { m_rushoutputManager.reset(); }
    // The rest of the current response message from the parcel being read. The message is held
    // by `m_currentMessage`, so the view stays valid.
    std::span<const uint8_t> m_abyCurrentParcelHeader;
    SharedBytes m_currentMessage;

    // Not part of the record: the flavor, the value mode and the bytes of the PrepInfo parcel
    // that the column lists hold exactly the columns of; empty when they hold anything else.
    Bytes m_columnSource;

protected:
    // Reused for the texts that the row path writes for numbers, dates and periods.
    std::string m_cellText;
    // How the current result set's columns are read; follows its metadata.
    RowDecodePlan m_decodePlan;
};

}  // namespace vellamar::driver
