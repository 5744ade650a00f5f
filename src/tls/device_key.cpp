/*
 * Makes the device's P-256 key and turns it into text: generateDeviceKey creates the key,
 * encodePrivateKey writes it as PEM, and buildCSR puts its public half into a request signed with
 * it. Both encoders write into a memory BIO and copy its contents out with bioText. Each OpenSSL
 * failure becomes an Error through opensslError, which also empties the error queue.
 */
#include "tls/device_key.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvane::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// OpenSSL's own reason for the last failure, or `what` when its queue is empty.
Error opensslError(std::string_view what) {
  // ERR_get_error takes the oldest queued error; clearing the rest keeps a later failure from
  // reporting this one's leftovers.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The data pointer points into the BIO's own buffer, so the bytes are copied before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<DeviceKey> generateDeviceKey() {
  DeviceKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return opensslError("P-256 key generation failed");
  return key;
}

Result<std::string> encodePrivateKey(const DeviceKey& key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes the PKCS#8 form ("PRIVATE KEY"), unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return opensslError("PKCS#8 encoding failed");
  }
  return Result<std::string>(boost::system::in_place_value, bioText(bio.get()));
}

Result<std::string> buildCSR(const DeviceKey& key, std::string_view common_name) {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) return opensslError("new request");
  if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return opensslError("version");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The length is passed explicitly, so common_name need not be NUL-terminated; -1 and 0 append
  // the entry as a new RDN at the end.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return opensslError("subject");
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return opensslError("public key");
  // X509_REQ_sign returns the signature's size, so any value of zero or below is a failure.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return opensslError("sign");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return opensslError("PEM");
  return Result<std::string>(boost::system::in_place_value, bioText(bio.get()));
}

}  // namespace corvane::tls
