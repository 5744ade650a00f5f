#pragma once
// The pieces of device enrollment: the device key and its certificate signing request, the
// enrollment call to the control plane, and the credential files written beside the
// configuration. `cmdInit` (init.cpp) strings them together.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "error/error.hpp"
#include "json/json.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::cli {

struct EnrollRequest {
  std::string Token;
  std::string CSRPEM;

  static constexpr std::string_view jsonName = "EnrollRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("token", &EnrollRequest::Token),
        json::field("csr_pem", &EnrollRequest::CSRPEM),
    };
  }
};

struct EnrollResponse {
  std::string DeviceCertPEM;
  std::string CACertPEM;
  std::string BridgeURL;
  std::string ExpiresAt;

  static constexpr std::string_view jsonName = "EnrollResponse";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("device_cert_pem", &EnrollResponse::DeviceCertPEM),
        json::field("ca_cert_pem", &EnrollResponse::CACertPEM),
        json::field("bridge_url", &EnrollResponse::BridgeURL),
        json::field("expires_at", &EnrollResponse::ExpiresAt),
    };
  }
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const;
};
using DeviceKey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A fresh ECDSA P-256 key from the system's random source.
Result<DeviceKey> generateDeviceKey();

// The key as PKCS#8 DER in one "PRIVATE KEY" PEM block, no PEM headers.
Result<std::string> encodePrivateKey(const DeviceKey& key);

// A PKCS#10 request whose subject is only CN=`common_name`, no extensions, signed with `key`
// (ECDSA with SHA-256), in one "CERTIFICATE REQUEST" PEM block.
Result<std::string> buildCSR(const DeviceKey& key, std::string_view common_name);

// The device name from a host name: up to its first ".", lower-cased; "laptop" when that is
// empty.
std::string deviceNameFromHost(std::string_view hostname);
// deviceNameFromHost of this machine's host name ("laptop" when it cannot be read).
std::string defaultDeviceName();

// Posts the token and the CSR to `enroll_url` as JSON, straight to the control plane (system
// trust store for https, no client certificate; plain http to a loopback host only). Errors:
// "post <url>: <transport error>", "decode response: ...", "<status line text>: <body trimmed>"
// for any status but 200, and "bridge_url \"<url>\" in the answer: refusing plain http ..."
// for a bridge URL that would carry the tunnel in the clear. URLs are shown redacted.
boost::asio::awaitable<Result<EnrollResponse>> postEnroll(std::string enroll_url, std::string token,
                                                          std::string csr_pem);

// Credential files are written in two steps so that a set of them can be replaced together:
// stageSecret writes `bytes` to `path` + ".tmp" (a fresh file, mode 0600; a leftover
// temporary file or a symbolic link in its place is removed first, never written through),
// commitSecret renames it onto `path`, removing the temporary file if that fails.
Result<void> stageSecret(const std::string& path, std::string_view bytes);
Result<void> commitSecret(const std::string& path);
// Both steps for one file.
Result<void> writeSecret(const std::string& path, std::string_view bytes);

}  // namespace corvane::cli
