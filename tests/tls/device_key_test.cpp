// The device key and the certificate request enrollment sends: what the control plane signs
// must name only the device and verify with the key it carries.

#include "tls/device_key.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace corvane::tls {
namespace {

TEST(DeviceKey, RequestCarriesOnlyTheCommonNameAndVerifies) {
  auto key = generateDeviceKey();
  ASSERT_TRUE(key);
  auto pem = encodePrivateKey(*key);
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  auto csr = buildCSR(*key, "device-My.Box");
  ASSERT_TRUE(csr);
  BIO* bio = BIO_new_mem_buf(csr->data(), static_cast<int>(csr->size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "device-My.Box");
  EXPECT_EQ(X509_REQ_get_attr_count(req), 0) << "no extensions requested";
  EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(req), NID_ecdsa_with_SHA256);
  X509_REQ_free(req);
}

}  // namespace
}  // namespace corvane::tls
