// What every bulk job of a connection offers the connection that keeps it in its registry.
#pragma once

#include "common/error.hpp"

namespace vellamar::driver {

class bulkJob {
public:
    virtual ~bulkJob() = default;
    // The application connection is closing: the job ends whatever it still holds open.
    virtual MaybeError closeWithConnection() = 0;
};

}  // namespace vellamar::driver
