// The ways into a row sink that the driver defines, behind the SQL-access layer's opaque one.
#pragma once

#include <cstdint>

#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// The decoder of a row tells the driver's ways apart by `way` and takes the one it is offered.
struct DriverDirectRows : sqlaccess::DirectRows {
    // CsvRecords: CSV records the decoder writes a row's first fields into. PlannedCells: a sink
    // that decodes each row's cells itself, with the decoder's own loop.
    enum class Way : uint8_t { CsvRecords, PlannedCells };
    explicit DriverDirectRows(Way w) : way(w) {}
    const Way way;

protected:
    ~DriverDirectRows() = default;
};

}  // namespace vellamar::driver
