#pragma once
// A TLS server on the loopback that takes connections, completes the handshake if it can and
// keeps the first bytes the client sends after it. The security tests put it where the program
// expects a broker or a control plane, with a certificate for the wrong name, one from an
// unknown CA or an old protocol version, and check that the program hangs up before a byte of
// its request (a token, a device id) leaves.

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::security {

// Certificates made with the openssl command line in `dir`: ca.crt/ca.key, other-ca.crt, and
// leaf pairs signed by them (see makePki in tls_server.cpp).
struct Pki {
  std::string dir;
  std::string ca_crt;    // the CA the program is told to trust
  std::string good_crt;  // localhost and 127.0.0.1, by ca
  std::string good_key;
  std::string wrong_crt;  // wrong.invalid only, by ca
  std::string wrong_key;
  std::string foreign_crt;  // localhost and 127.0.0.1, by a CA nobody trusts
  std::string foreign_key;
};
Pki makePki(const std::string& dir);

class TlsServer {
 public:
  // `max_version` 0: whatever OpenSSL offers; TLS1_1_VERSION: an old server.
  TlsServer(const std::string& cert, const std::string& key, int max_version = 0);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // Connections whose handshake completed, and the bytes each one received after it.
  int handshakes() const { return handshakes_.load(); }
  std::vector<std::string> received() const;

 private:
  void serve();
  void handle(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace corvane::security
