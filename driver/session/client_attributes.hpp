// Who the client is, as the Connect message tells the database: the client attributes parcel
// (PCLCLIENTATTRIBUTES) and the legacy one-line client text (PCLDATA).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellamar::driver {

class vellamarConnection;

// The two ends of the chosen socket, each as "host:port" (IPv6 hosts in brackets).
struct SocketEndpoints {
    std::string localAddress;
    std::string remoteAddress;
    bool isTLS = false;
};

// Facts about the running process that the parcels report.
struct ClientEnvironment {
    std::string processId;
    std::string osUserName;       // empty when it cannot be found
    std::string programPath;      // "-" when it cannot be found
    std::string programBaseName;  // "-" when it cannot be found
    std::string stackText;        // component names of the building thread's stack, blank-separated;
                                  // empty when the database takes no attributes parcel
    std::string libPlatform;
    std::string libRuntime;
    std::string versionNumber;
};

// The environment of the calling process and thread.
ClientEnvironment currentClientEnvironment(const vellamarConnection& con);
// Its program path and library runtime alone, without the costly parts (the stack walk and the
// user-name lookup).
std::string currentProgramPath(const vellamarConnection& con);
std::string libRuntimeText();

std::vector<uint8_t> composeClientAttributesParcel(const vellamarConnection& con, const SocketEndpoints& socket,
                                                   const ClientEnvironment& env);
std::vector<uint8_t> composeLegacyClientTextParcel(const vellamarConnection& con, const ClientEnvironment& env);

// The parcels that identify the client in the Connect message, in their order: the legacy text
// when the database's client-attributes support is below 2, the attributes parcel when it is not 0.
std::vector<std::vector<uint8_t>> composeClientIdentityParcels(const vellamarConnection& con,
                                                               const SocketEndpoints& socket,
                                                               const ClientEnvironment& env);

// The longest prefix made of whole UTF-8 characters that fits `maxBytes`; an invalid byte counts
// as a one-byte character.

}  // namespace vellamar::driver
