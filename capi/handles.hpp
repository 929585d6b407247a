// The exported layer's two handle tables: connection handles and rows handles.
//
// THREADING CONTRACT
// - Every operation on a handle may be called from any host thread, also several at once on the
//   same handle. Each table has its own lock; a hold covers one table operation
//   (look-up, insertion, removal, context swap) and nothing else: no lock of this layer is held
//   across a call into the SQL-access layer, the driver or the network, and no call holds both
//   table locks at once.
// - Records are shared: a look-up hands out a reference that keeps the record alive after it has
//   left the table, so an operation that raced a close finishes on a record the close has already
//   shut (the SQL-access layer then answers with its closed-connection or closed-rows text).
// - Removal decides who closes: of two racing closes of one handle only the one whose removal
//   found the entry closes the record; the other reports the unknown handle.
// - Cancel is safe at any time: the new request context is made before the lock, swapped in under
//   it, and the old one is cancelled after it is released.
// - Handles come from process-wide counters advanced by one atomic increment: the first is 1,
//   none is ever reused, 0 is never valid.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/context.hpp"
#include "sqlaccess/sql.hpp"

namespace vellamar::capi {

// The record behind a connection handle.
struct LeasedConnection {
    sqlaccess::DB m_pool;
    sqlaccess::Conn m_con;
    // Replaced by cancel; read and written only under the connection table's lock.
    Context m_ctxCancel = Context::background();
    std::function<void()> m_cancelFunc;
    // Counts the contexts of this handle, so DEBUG lines tell them apart.
    uint64_t m_contextNumber = 0;
    // Set under the connection table's lock when the entry is removed; never cleared.
    std::atomic<bool> m_removed{false};
};

// The record behind a rows handle: the generic result, which steps and closes the rows, and the
// driver's rows behind it, of which this layer reads only what any thread may read (the closed
// flag, the activity, the POSIXlt setting, the spool). The driver's rows are shared with the
// generic result: they are declared after it so that this share is released first.
struct ActiveRow {
    uint64_t m_uConnHandle = 0;
    sqlaccess::Rows m_rows;
    std::shared_ptr<sqlaccess::DriverRows> m_vellamarRows;
};

// What a request takes from its connection's record, copied under the lock. The cancel function
// stays with the record: a request never calls it, and a copy would cost every request a heap
// object.
struct ConnectionLease {
    std::shared_ptr<LeasedConnection> record;
    Context ctx;
    uint64_t contextNumber = 0;
};

// The results of one connection, taken out of the rows table when it closes.
struct OrphanedRows {
    uint64_t m_uRowsHandle = 0;
    std::shared_ptr<ActiveRow> row;
};

uint64_t nextConnHandle();
uint64_t nextRowsHandle();

// Connection table.
void insertConnection(uint64_t handle, std::shared_ptr<LeasedConnection> record);
std::shared_ptr<LeasedConnection> findConnection(uint64_t handle);
// Whether the record leased under its handle is still in the table: a handle never names another
// record, so it names this one until the record is removed. Read without the table's lock: a
// removal that this does not see comes after it, and then after whatever the caller filed before.
bool stillListed(const LeasedConnection& record);
std::optional<ConnectionLease> leaseConnection(uint64_t handle);
// Removes the entry; none when another caller removed it first.
std::shared_ptr<LeasedConnection> removeConnection(uint64_t handle);
// Stores the new context and cancel function; returns the old pair, none for an unknown handle.
struct ContextPair {
    Context ctx;
    std::function<void()> cancel;
    uint64_t number = 0;
};
std::optional<ContextPair> swapContext(uint64_t handle, ContextPair fresh);

// Rows table.
void insertRows(uint64_t handle, std::shared_ptr<ActiveRow> row);
std::shared_ptr<ActiveRow> findRows(uint64_t handle);
std::shared_ptr<ActiveRow> removeRows(uint64_t handle);
// Removes every entry made under the connection handle, in handle order.
std::vector<OrphanedRows> removeRowsOfConnection(uint64_t connHandle);

// Makes both tables (start-up); later calls do nothing.
void initHandleTables();

}  // namespace vellamar::capi
