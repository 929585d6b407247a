#include "driver/bulk/bulk_job.hpp"
#include "driver/bulk/rushoutput_job.hpp"

namespace vellamar::driver {

namespace {

const BulkJobHooks kBulkJobs{&handOffRushFill, &handOffRushOutput, &exportColumnDescriptions, &endBulkLoadJobs};

}  // namespace

void registerBulkJobs() { registerBulkJobHooks(kBulkJobs); }

}  // namespace vellamar::driver
