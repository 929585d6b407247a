// The calls the timing programs make, through the functions the shared library exports, so that
// what they time is the library the hosts load, as the hosts call it: numbers and texts by value
// (the by-value family), batches of rows as the JavaScript and R families fetch them. The exported
// signatures take the hosts' char*; the library never writes through them.
#pragma once

#include <cstdint>
#include <string>

#include "capi/vellamarsql.h"

namespace vellamar::bench {

inline void createConnection(const std::string& params, char** err, uint64_t* con) {
    libCreateConnection(0, const_cast<char*>("20.0.13"), const_cast<char*>(params.c_str()), err, con);
}

inline void closeConnection(uint64_t con) {
    char* err = nullptr;
    libCloseConnection(0, con, &err);
    if (err) libFreePointer(0, err);
}

inline void createRows(uint64_t con, const char* sql, uint64_t byteCount, const void* bindValues, char** err,
                       uint64_t* rows) {
    libCreateRows(0, con, const_cast<char*>(sql), byteCount, const_cast<void*>(bindValues), err, rows);
}

inline void closeRows(uint64_t rows, char** err = nullptr) {
    char* ignored = nullptr;
    libCloseRows(0, rows, err ? err : &ignored);
    if (ignored) libFreePointer(0, ignored);
}

inline void freePointer(void* p) { libFreePointer(0, p); }

}  // namespace vellamar::bench
