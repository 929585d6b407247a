#include "capi/handles.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vellamar::capi {

namespace {

template <typename Record>
struct Table {
    using Entry = std::pair<uint64_t, std::shared_ptr<Record>>;
    // A plain lock, not a read-write one: every hold is a look-up or a splice of a few words, far
    // shorter than what a shared lock costs to take and give back on each request.
    std::mutex mu;
    // Sorted by handle, so that a closing connection closes its results in the order they were
    // made. Handles grow, so an entry is nearly always added at the end; the vector keeps its room,
    // so that a rows handle made per request costs no heap object of the table's own.
    std::vector<Entry> entries;
    std::atomic<uint64_t> counter{0};

    typename std::vector<Entry>::iterator lowerBound(uint64_t handle) {
        return std::lower_bound(entries.begin(), entries.end(), handle,
                                [](const Entry& e, uint64_t h) { return e.first < h; });
    }
    typename std::vector<Entry>::iterator at(uint64_t handle) {
        auto it = lowerBound(handle);
        return it != entries.end() && it->first == handle ? it : entries.end();
    }
};

// Never destroyed: host threads may still call in while the process exits.
Table<LeasedConnection>& connTable() {
    static auto* t = new Table<LeasedConnection>;
    return *t;
}

Table<ActiveRow>& rowsTable() {
    static auto* t = new Table<ActiveRow>;
    return *t;
}

template <typename Record>
std::shared_ptr<Record> find(Table<Record>& t, uint64_t handle) {
    std::lock_guard g(t.mu);
    auto it = t.at(handle);
    return it == t.entries.end() ? nullptr : it->second;
}

template <typename Record>
std::shared_ptr<Record> remove(Table<Record>& t, uint64_t handle) {
    std::lock_guard g(t.mu);
    auto it = t.at(handle);
    if (it == t.entries.end()) return nullptr;
    auto record = std::move(it->second);
    t.entries.erase(it);
    return record;
}

template <typename Record>
void insert(Table<Record>& t, uint64_t handle, std::shared_ptr<Record> record) {
    std::lock_guard g(t.mu);
    auto it = t.lowerBound(handle);
    if (it != t.entries.end() && it->first == handle)
        it->second = std::move(record);
    else
        t.entries.emplace(it, handle, std::move(record));
}

}  // namespace

uint64_t nextConnHandle() { return connTable().counter.fetch_add(1) + 1; }
uint64_t nextRowsHandle() { return rowsTable().counter.fetch_add(1) + 1; }

void insertConnection(uint64_t handle, std::shared_ptr<LeasedConnection> record) {
    insert(connTable(), handle, std::move(record));
}

std::shared_ptr<LeasedConnection> findConnection(uint64_t handle) { return find(connTable(), handle); }

bool stillListed(const LeasedConnection& record) { return !record.m_removed.load(); }

std::optional<ConnectionLease> leaseConnection(uint64_t handle) {
    auto& t = connTable();
    std::lock_guard g(t.mu);
    auto it = t.at(handle);
    if (it == t.entries.end()) return std::nullopt;
    return ConnectionLease{it->second, it->second->m_ctxCancel, it->second->m_contextNumber};
}

std::shared_ptr<LeasedConnection> removeConnection(uint64_t handle) {
    auto& t = connTable();
    std::lock_guard g(t.mu);
    auto it = t.at(handle);
    if (it == t.entries.end()) return nullptr;
    auto record = std::move(it->second);
    t.entries.erase(it);
    record->m_removed.store(true);
    return record;
}

std::optional<ContextPair> swapContext(uint64_t handle, ContextPair fresh) {
    auto& t = connTable();
    std::lock_guard g(t.mu);
    auto it = t.at(handle);
    if (it == t.entries.end()) return std::nullopt;
    auto& rec = *it->second;
    ContextPair old{rec.m_ctxCancel, std::move(rec.m_cancelFunc), rec.m_contextNumber};
    rec.m_ctxCancel = std::move(fresh.ctx);
    rec.m_cancelFunc = std::move(fresh.cancel);
    rec.m_contextNumber = fresh.number;
    return old;
}

void insertRows(uint64_t handle, std::shared_ptr<ActiveRow> row) { insert(rowsTable(), handle, std::move(row)); }

std::shared_ptr<ActiveRow> findRows(uint64_t handle) { return find(rowsTable(), handle); }

std::shared_ptr<ActiveRow> removeRows(uint64_t handle) { return remove(rowsTable(), handle); }

std::vector<OrphanedRows> removeRowsOfConnection(uint64_t connHandle) {
    auto& t = rowsTable();
    std::vector<OrphanedRows> out;
    std::lock_guard g(t.mu);
    std::erase_if(t.entries, [&](auto& e) {
        if (e.second->m_uConnHandle != connHandle) return false;
        out.push_back({e.first, std::move(e.second)});
        return true;
    });
    return out;
}

void initHandleTables() {
    (void)connTable();
    (void)rowsTable();
}

}  // namespace vellamar::capi
