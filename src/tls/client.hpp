#pragma once
// The client side of every TLS connection the program makes: the tunnel to the broker, the
// cluster list and enrollment. One context builder and one per-connection server check, so
// that what a certificate must say to be believed is the same on every path.
//
//   auto ctx = tls::newClientContext();                   // TLS 1.2 at least, server verified
//   tls::trustSystemRoots(*ctx, tls::SystemRoots::lazy);
//   tls::useKeyPair(*ctx, cert_pem, key_pem);             // a client that proves who it is
//   tls::trustCertificates(*ctx, ca_pem, ca_path);        // the platform's CA on top
//   ...
//   tls::verifyServer(ssl, url.hostname());               // on each connection, before its
//   handshake

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "error/error.hpp"

namespace corvane::tls {

using ContextPtr = std::shared_ptr<boost::asio::ssl::context>;

// A fresh client context with the floor every connection keeps: TLS 1.2 at least and the
// server's chain verified. It trusts nothing yet.
ContextPtr newClientContext();

// How the system's trusted roots are read into a context.
enum class SystemRoots {
  // OpenSSL's default bundle file, read whole, and its hashed directory: the roots wherever the
  // system keeps them. For the contexts that trust nothing else.
  whole,
  // The hashed directory only, each root read when a chain asks for it; the bundle only when
  // SSL_CERT_FILE names it or there is no directory. The bundle is some 140 certificates, most
  // of a megabyte kept for the life of a session, for a context whose chain ends at the
  // platform's own CA anyway.
  lazy,
};
void trustSystemRoots(boost::asio::ssl::context& ctx, SystemRoots how);

// The process's shared context for servers the platform did not certify: the system's roots
// (read whole), no client certificate. Built on first use.
ContextPtr systemClientContext();

// Presents the first certificate of `cert_pem` with the rest as its chain, and the first
// private key of `key_pem` (PKCS#8, SEC 1 EC or PKCS#1 RSA). Errors: "tls: failed to find any
// PEM data in certificate input", "tls: failed to parse certificate from PEM data", "tls:
// failed to find any PEM data in key input", "tls: failed to parse private key", "tls: private
// key does not match public key".
Result<void> useKeyPair(boost::asio::ssl::context& ctx, std::string_view cert_pem,
                        std::string_view key_pem);

// Trusts every certificate of `pem` on top of what the context already trusts; blocks of
// other types, with PEM headers, or that do not parse are passed over. Fails with "<origin>: no
// PEM certificates found" when not one is left.
Result<void> trustCertificates(boost::asio::ssl::context& ctx, std::string_view pem,
                               std::string_view origin);

// Sets up one connection to check that the server is `host`, the host of the URL as written:
// a name goes out as SNI in its ASCII (IDNA) form and must match a DNS name of the certificate,
// a wildcard only as a whole leftmost label ("*.example.com", never "b*.example.com"); an IP
// address is sent no SNI and must match an IP address of the certificate. The chain is verified
// whatever the context says.
void verifyServer(SSL* ssl, std::string_view host);

}  // namespace corvane::tls
