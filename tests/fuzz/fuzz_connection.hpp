// One connection record shared by the fuzz targets that feed replies to a connection's readers;
// made once and never freed, as every input of a run reuses it.
#pragma once

#include "driver/session/connection.hpp"

inline vellamar::driver::vellamarConnection& fuzzConnection() {
    static vellamar::driver::vellamarConnection* con = [] {
        vellamar::driver::ConParams p;
        p.M_sHostName = "fuzz";
        return new vellamar::driver::vellamarConnection(p);
    }();
    return *con;
}
