// What a request that binds the records of a CSV file shares with a batch's segments: the room a
// Start request leaves for rows, the sizes of their data parcels, and the Start messages written
// straight from packed rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "driver/values/bind_metadata.hpp"
#include "driver/values/packed_rows.hpp"

namespace vellamar::driver {

class VellamarRows;

// The bytes a Start request of the rows' description leaves for data parcels.
uint64_t segmentRoomForRows(const VellamarRows& rows, const std::vector<bindMetadata>& metadata);
// The bytes a value's length prefix takes, or a NULL's when it has none.
uint64_t segmentPrefixOrNullSize(uint16_t type, bool present, uint64_t nullSize);
// The bytes a data parcel of `body` bytes takes with its header, and the parcel that ends it
// when the request uses multipart data.
uint64_t recordParcelSize(uint64_t body, bool multipart);

// The Start message of each segment written from packed rows into one buffer that every segment
// reuses; the bytes are those that buildStartMessage makes of the same rows as values.
class PackedSegmentMessages {
public:
    PackedSegmentMessages();
    ~PackedSegmentMessages();
    // Whether the request's segments can go this way.
    static bool apply(const VellamarRows& rows);
    // For the next segments, of another description.
    void describeAnew();
    Result<const Bytes*> build(VellamarRows& rows, const PackedStore& store, size_t first, size_t end,
                               const std::vector<bindMetadata>& metadata);

    // What the writer holds: of a type that the file writing the messages keeps to itself.
    struct Impl {
        virtual ~Impl() = default;
    };

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vellamar::driver
