// Drivers known to the SQL-access layer, by name. Registration happens at start-up and lasts for
// the process.
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "sqlaccess/driver.hpp"

namespace vellamar::sqlaccess {

// Refuses an empty driver and a name that is already taken.
Status registerDriver(std::string_view name, std::shared_ptr<Driver> driver);
std::shared_ptr<Driver> findDriver(std::string_view name);

}  // namespace vellamar::sqlaccess
