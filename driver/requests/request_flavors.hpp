// Parcel flavors of requests and their responses.
#pragma once

#include <cstdint>

namespace vellamar::driver::rqflavor {

// A request is written with these numbers as the flavors of its parcels, and a reply is read by
// comparing them with what parcelCookedFlavor returns. Zero has to stay unused here, because the
// response code takes flavor 0 to mean that there is no parcel at that place.
inline constexpr uint16_t PCLREQUEST = 1;
inline constexpr uint16_t PCLRUNSTARTUP = 2;
inline constexpr uint16_t PCLRESP = 4;
inline constexpr uint16_t PCLABORT = 6;
inline constexpr uint16_t PCLCANCEL = 7;
inline constexpr uint16_t PCLSUCCESS = 8;
inline constexpr uint16_t PCLFAILURE = 9;
inline constexpr uint16_t PCLRECORD = 10;
inline constexpr uint16_t PCLENDSTATEMENT = 11;
inline constexpr uint16_t PCLENDREQUEST = 12;
inline constexpr uint16_t PCLERROR = 49;
inline constexpr uint16_t PCLINDICDATA = 68;
inline constexpr uint16_t PCLINDICREQ = 69;
inline constexpr uint16_t PCLDATAINFO = 71;
inline constexpr uint16_t PCLOPTIONS = 85;
inline constexpr uint16_t PCLPREPINFO = 86;
inline constexpr uint16_t PCLPREPINFOX = 125;
inline constexpr uint16_t PCLMULTIPARTINDICDATA = 142;
inline constexpr uint16_t PCLENDMULTIPARTINDICDATA = 143;
inline constexpr uint16_t PCLMULTIPARTRECORD = 144;
inline constexpr uint16_t PCLENDMULTIPARTRECORD = 145;
inline constexpr uint16_t PCLDATAINFOX = 146;
// While a reply opens with one of these two, readResponse answers it and puts the next reply's
// parcels in its place, the file requests first and then the data ones.
inline constexpr uint16_t PCLELICITDATA = 150;
inline constexpr uint16_t PCLELICITFILE = 151;
inline constexpr uint16_t PCLBIGRESP = 153;
inline constexpr uint16_t PCLBIGKEEPRESP = 154;
inline constexpr uint16_t PCLSTATEMENTINFO = 169;
inline constexpr uint16_t PCLSTATEMENTINFOEND = 170;
inline constexpr uint16_t PCLRESULTSET = 172;
inline constexpr uint16_t PCLSTMTERROR = 192;
inline constexpr uint16_t PCLSTMTSTATUS = 205;

}  // namespace vellamar::driver::rqflavor
