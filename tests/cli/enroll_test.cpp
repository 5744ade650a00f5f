// The enrollment pieces that the end-to-end tests cannot steer: the device name taken from a
// host name, and which variable names count as secret.

#include "cli/enroll.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cli/prompt.hpp"

namespace corvane::cli {
namespace {

TEST(DeviceName, FromHostName) {
  struct Case {
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"MacBook-Pro.local", "macbook-pro"}, {"box", "box"}, {"", "laptop"}, {".hidden", "laptop"},
      {"UPPER.example.com", "upper"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceNameFromHost(c.host), c.want) << c.host;
}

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

TEST(HiddenNames, ContainsAnySecretWord) {
  for (const char* name : {"api_key", "MONKEY", "db_password", "GH_TOKEN", "client_secret"}) {
    EXPECT_TRUE(containsAny(name, kHiddenValueWords)) << name;
  }
  for (const char* name : {"TRINO_USER", "HOST", "pass"}) {
    EXPECT_FALSE(containsAny(name, kHiddenValueWords)) << name;
  }
}

}  // namespace
}  // namespace corvane::cli
