#include "tls/client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "text/ascii_host.hpp"

namespace corvane::tls {
namespace {

namespace asio = boost::asio;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memBio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// One PEM block: its type and its decoded bytes; none at the end of the input.
struct PemBlock {
  std::string type;
  std::string der;
  bool has_headers = false;
};
std::optional<PemBlock> nextPemBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)),
             header != nullptr && header[0] != '\0'};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

X509Ptr parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Every certificate of a PEM file, in order; blocks of other types are passed over.
Result<std::vector<X509Ptr>> certificateChain(std::string_view pem) {
  std::vector<X509Ptr> chain;
  auto bio = memBio(pem);
  while (auto block = nextPemBlock(bio.get())) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = parseCertificate(block->der);
    if (!cert) {
      ERR_clear_error();
      return Error("tls: failed to parse certificate from PEM data");
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) return Error("tls: failed to find any PEM data in certificate input");
  return chain;
}

// The first private key of a PEM file.
Result<PkeyPtr> privateKey(std::string_view pem) {
  auto bio = memBio(pem);
  while (auto block = nextPemBlock(bio.get())) {
    if (block->type != "PRIVATE KEY" && !block->type.ends_with(" PRIVATE KEY")) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
    PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block->der.size())));
    if (!key) {
      ERR_clear_error();
      return Error("tls: failed to parse private key");
    }
    return key;
  }
  return Error("tls: failed to find any PEM data in key input");
}

Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errorf("{}: {}", what, code == 0 ? "unknown error" : buf);
}

void trustLazily(X509_STORE* store) {
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (dir == nullptr) dir = X509_get_default_cert_dir();
  const char* file = std::getenv(X509_get_default_cert_file_env());
  struct stat st {};
  const bool have_dir = ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
  if (have_dir && X509_STORE_load_path(store, dir) != 1) ERR_clear_error();
  if (file != nullptr || !have_dir) {
    if (X509_STORE_load_file(store, file != nullptr ? file : X509_get_default_cert_file()) != 1) {
      ERR_clear_error();
    }
  }
}

}  // namespace

ContextPtr newClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

void trustSystemRoots(asio::ssl::context& ctx, SystemRoots how) {
  if (how == SystemRoots::lazy) {
    trustLazily(SSL_CTX_get_cert_store(ctx.native_handle()));
    return;
  }
  // Without a system store there is simply nothing to trust but what the caller adds.
  boost::system::error_code ignored;
  ctx.set_default_verify_paths(ignored);
}

ContextPtr systemClientContext() {
  static const ContextPtr ctx = [] {
    auto c = newClientContext();
    trustSystemRoots(*c, SystemRoots::whole);
    return c;
  }();
  return ctx;
}

Result<void> useKeyPair(asio::ssl::context& ctx, std::string_view cert_pem,
                        std::string_view key_pem) {
  auto chain = certificateChain(cert_pem);
  if (!chain) return chain.error();
  auto key = privateKey(key_pem);
  if (!key) return key.error();
  // A key that belongs to another certificate would only fail later, at the server, as an
  // opaque handshake error.
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_use_certificate(native, chain->front().get()) != 1) {
    return opensslError("tls: use certificate");
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(native, (*chain)[i].get()) != 1) {
      return opensslError("tls: add chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(native, key->get()) != 1) return opensslError("tls: use private key");
  return {};
}

Result<void> trustCertificates(asio::ssl::context& ctx, std::string_view pem,
                               std::string_view origin) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  int added = 0;
  auto bio = memBio(pem);
  while (auto block = nextPemBlock(bio.get())) {
    if (block->type != "CERTIFICATE" || block->has_headers) continue;
    auto cert = parseCertificate(block->der);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    // A certificate the store already holds (the CA among the system roots) still counts.
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
    ++added;
  }
  if (added == 0) return errorf("{}: no PEM certificates found", origin);
  return {};
}

void verifyServer(SSL* ssl, std::string_view host) {
  const std::string name = text::asciiHost(host);
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(name, not_ip);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!not_ip) {
    // An address literal may not go out as SNI (RFC 6066 3); it is checked as an address, so a
    // certificate naming "127.0.0.1" as a DNS name does not pass for it.
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    // "b*.example.com" may be read more ways than one; only a whole leftmost "*" is accepted.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
}

}  // namespace corvane::tls
