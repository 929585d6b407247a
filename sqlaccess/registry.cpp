/*
 * Maps names to shared drivers in one mutex-guarded table that registration fills and openDB
 * searches.
 */
#include "sqlaccess/registry.hpp"

#include <map>
#include <mutex>
#include <string>

namespace vellamar::sqlaccess {

namespace {

struct Registry {
    std::mutex mu;
    // The transparent comparator lets a string_view be looked up without building a std::string.
    std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

// Built on first use, so registering from another file's static initializer is fine.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

Status registerDriver(std::string_view name, std::shared_ptr<Driver> driver) {
    if (!driver) return fail(Error::fromText("sql: Register driver is nil"));
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Checked under the same lock as the insert, so concurrent registrations of one name cannot
    // both succeed.
    if (r.drivers.contains(name)) {
        return fail(Error::fromText("sql: Register called twice for driver " + std::string(name)));
    }
    r.drivers.emplace(std::string(name), std::move(driver));
    return {};
}

std::shared_ptr<Driver> findDriver(std::string_view name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.drivers.find(name);
    return it == r.drivers.end() ? nullptr : it->second;
}

}  // namespace vellamar::sqlaccess
