/*
 * Builds a throwaway certificate set with the openssl command line and runs a loopback TLS server
 * on its own thread. makePki creates two self-signed roots and three leaves, then returns their
 * paths. TlsServer loads a chain and key, binds a kernel-chosen loopback port and starts a thread
 * that handles one connection at a time. That thread counts completed handshakes and stores the
 * first read under the mutex. The destructor stops and joins the thread before closing the socket
 * and freeing the context.
 */
#include "reliability/security/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace corvane::security {
namespace {

// Output is discarded; any nonzero status from std::system becomes an exception, so makePki stops
// at the first failing step.
void sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + cmd);
  }
}

// A P-256 key and a certificate for `subject` with `san`, signed by `ca` in `dir`.
void leaf(const std::string& dir, const std::string& name, const std::string& ca,
          const std::string& subject, const std::string& san) {
  const std::string base = dir + "/" + name;
  sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj " + subject +
     " -keyout " + base + ".key -out " + base + ".csr");
  // The temporary ofstream is flushed and closed at the end of this statement, before the x509
  // command reads the file.
  std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
  sh("openssl x509 -req -in " + base + ".csr -CA " + dir + "/" + ca + ".crt -CAkey " + dir + "/" +
     ca + ".key -CAcreateserial -days 2 -extfile " + base + ".ext -out " + base + ".crt");
}

void rootCA(const std::string& dir, const std::string& name) {
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
     "/CN=" +
     name + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".crt");
}

}  // namespace

// The roots must exist before the leaves that name them; foreign carries good's names but the
// other root, so only the chain differs.
Pki makePki(const std::string& dir) {
  rootCA(dir, "ca");
  rootCA(dir, "other-ca");
  leaf(dir, "good", "ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
  leaf(dir, "wrong", "ca", "/CN=wrong.invalid", "DNS:wrong.invalid");
  leaf(dir, "foreign", "other-ca", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
  return Pki{dir,
             dir + "/ca.crt",
             dir + "/good.crt",
             dir + "/good.key",
             dir + "/wrong.crt",
             dir + "/wrong.key",
             dir + "/foreign.crt",
             dir + "/foreign.key"};
}

TlsServer::TlsServer(const std::string& cert, const std::string& key, int max_version) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  // 0 keeps OpenSSL's defaults; TLS1_1_VERSION gives a server that offers only TLS 1.0 and 1.1.
  if (max_version != 0) {
    // An old server: lower the security level far enough that OpenSSL speaks it at all.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
  }
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("tls server: cannot load " + cert);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr holds port 0, so bind takes a free port; getsockname reads it back for port_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("tls server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since serve reads listen_fd_ and ctx_.
  thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
  // serve sees stop_ within one 50 ms poll, or after the connection in hand, so the socket is
  // closed only once the thread is done with it.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(ctx_);
}

std::vector<std::string> TlsServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void TlsServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    // Handled inline: a second client waits in the backlog of 16 until the first one is finished.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handle(fd);
  }
}

void TlsServer::handle(int fd) {
  // A client that stops half-way must not hold the server (and the test) for long.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // A client that rejects the certificate or protocol leaves handshakes_ and received_ untouched.
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    char buf[4096];
    // One read only; n of 0 or less stores an empty string, so the connection still shows in
    // received_.
    int n = SSL_read(ssl, buf, sizeof buf);
    std::lock_guard lock(mu_);
    received_.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace corvane::security
