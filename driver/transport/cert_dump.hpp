// Readable texts of a server certificate for DEBUG lines.
//
// Nothing here fails: a missing certificate reads "not available", a missing field "not present".
// The dump shows public fields only; a certificate carries no private key material.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver/core/hex_dump.hpp"  // formatByteSliceAsHexDump, with which the dump writes its byte fields

namespace vellamar::driver {

// A certificate shared by the chains and pools that hold it.
using CertPtr = std::shared_ptr<X509>;
// Takes over one reference of `cert` (null gives null).
CertPtr adoptCert(X509* cert);
// Adds a reference to `cert` and shares it.
CertPtr shareCert(X509* cert);

// "2006-01-02.15:04:05.000 to 2006-01-02.15:04:05.000" in UTC.
std::string formatDateRange(const X509* cert);
std::string formatValidity(const X509* cert, std::chrono::system_clock::time_point now);
std::string formatCertPurpose(const X509* cert);
std::string formatDN(const X509_NAME* name);
std::string formatDN(const X509* cert);
std::string formatCN(const X509* cert);
// The subject common name ("" when none); the last one when the subject names several.
std::string subjectCommonName(const X509* cert);
// Full-name URIs of the CRL distribution points, in certificate order.
std::vector<std::string> crlDistributionPoints(const X509* cert);
// OCSP responder URLs of the authority-information-access extension, in certificate order.
std::vector<std::string> ocspResponderURLs(const X509* cert);
// DNS names in certificate order, then IP addresses.
std::vector<std::string> extractSANsFromCert(const X509* cert);
std::string formatSANs(const X509* cert);
std::string formatOID(const ASN1_OBJECT* oid);
std::string formatIndentedList(std::string_view prefix, const std::vector<std::string>& items);
std::string formatExtensions(std::string_view prefix, const X509* cert);
std::string formatCert(const X509* cert);

// The DEBUG entry of the peer certificate at `index` (from 0) of `count`.
std::string formatPeerCertEntry(size_t index, size_t count, const X509* cert,
                                std::chrono::system_clock::time_point now);

// Dotted object identifier texts to display names.
const std::string* lookupOIDName(std::string_view dotted);

}  // namespace vellamar::driver
