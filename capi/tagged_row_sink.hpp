// Rows handed over by a result, written for the host in the tagged form straight into its memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "capi/host_memory.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_values.hpp"
#include "driver/requests/planned_cells.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::capi {

// Each cell is written in place through a cursor into the room `out` has already made: a cell
// costs one comparison of its largest size with the room left, and `out` is asked for more only
// when that falls short. What was written is counted into `out` when more room is asked for and
// when the sink goes, so that the size the host is told is exactly the bytes written. The rows the
// driver decodes by its plan have their cells written by the sink's own run of the decoder's
// loop, each cell inline where it is made. A `Logged` sink writes the same bytes by the same code
// and adds the DEBUG line of each value beside it.
template <ByteOrder Order, bool Logged = false>
class TaggedRowSink final : public sqlaccess::RowSink, private driver::PlannedCellWriter {
public:
    TaggedRowSink(HostBytes& out, size_t columnCount) : m_out(out), m_columnCount(columnCount) { rebase(); }
    ~TaggedRowSink() override { flush(); }
    TaggedRowSink(const TaggedRowSink&) = delete;
    TaggedRowSink& operator=(const TaggedRowSink&) = delete;

    void value(const sqlaccess::Value& v) override {
        m_scratch.clear();
        serializeValue(m_scratch, ++m_column, m_columnCount, taggedValue(v), Logged, Order);
        m_at = std::copy(m_scratch.begin(), m_scratch.end(), reserve(m_scratch.size()));
    }
    void cell(const sqlaccess::CellValue& c) override { write(c); }
    void columns(size_t count) override { m_columnCount = count; }
    void endRow() override {
        *reserve(1) = kRowEnd;
        ++m_at;
        m_column = 0;
    }

    sqlaccess::DirectRows* directRows() override { return static_cast<driver::PlannedCellWriter*>(this); }

private:
    Status writeCells(const driver::PlannedRecord& record) override {
        return driver::decodePlannedCells(record, 0, [this](const sqlaccess::CellValue& c) __attribute__((always_inline)) { write(c); });
    }
    [[gnu::always_inline]] void write(const sqlaccess::CellValue& c) {
        // A view the cell's kind does not use is empty, and an unused one only makes the bound larger.
        m_at = writeCellIn<Order>(reserve(kFixedCellRoom + c.text.size() + c.bytes.size()), c);
        if constexpr (Logged) logSerializedCell(++m_column, m_columnCount, c);
    }
    // The cursor, with at least `n` bytes of room behind it.
    [[gnu::always_inline]] uint8_t* reserve(size_t n) {
        if (static_cast<size_t>(m_end - m_at) < n) [[unlikely]] grow(n);
        return m_at;
    }
    [[gnu::noinline]] void grow(size_t n) {
        flush();
        m_out.room(n);
        rebase();
    }
    // The written bytes counted into `out`.
    void flush() noexcept {
        m_out.commit(static_cast<size_t>(m_at - m_from));
        m_from = m_at;
    }
    // The cursor at the end of `out`, before all the room it has made.
    void rebase() noexcept {
        m_from = m_at = m_out.room(0);
        m_end = m_at + m_out.spare();
    }

    HostBytes& m_out;
    size_t m_columnCount;
    size_t m_column = 0;
    uint8_t* m_from = nullptr;  // the end of `out` as last counted
    uint8_t* m_at = nullptr;
    uint8_t* m_end = nullptr;
    Bytes m_scratch;
};

}  // namespace vellamar::capi
