#pragma once
// The device's own key and its certificate signing request, made at enrollment: the key never
// leaves the laptop, the request goes to the control plane, which signs the certificate the
// tunnel then presents.

#include <memory>
#include <string>
#include <string_view>

#include "error/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvane::tls {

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

}  // namespace corvane::tls
