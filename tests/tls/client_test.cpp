// The TLS client side every connection shares: which certificates a server may present for a
// host (through real handshakes on loopback, with certificates made here by the openssl
// command), and the context builder's refusals.
#include "tls/client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace corvane::tls {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

void sh(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + cmd);
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CA and leaf certificates signed by it, each naming the server only by `san`.
class Certificates {
 public:
  Certificates() {
    char tmpl[] = "/tmp/corvane-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
       "-subj /CN=ca -keyout " +
       dir_ + "/ca.key -out " + dir_ + "/ca.crt");
  }
  ~Certificates() { std::filesystem::remove_all(dir_); }

  std::string leaf(const std::string& name, const std::string& san) const {
    const std::string base = dir_ + "/" + name;
    sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
       name + " -keyout " + base + ".key -out " + base + ".csr");
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
    sh("openssl x509 -req -in " + base + ".csr -CA " + dir_ + "/ca.crt -CAkey " + dir_ +
       "/ca.key -CAcreateserial -days 2 -extfile " + base + ".ext -out " + base + ".crt");
    return base;
  }
  std::string ca() const { return readText(dir_ + "/ca.crt"); }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
};

struct Handshake {
  bool accepted = false;
  std::string sni;  // as the server received it; empty when none came
};

asio::awaitable<void> serve(tcp::acceptor* acceptor, asio::ssl::context* ctx, Handshake* out) {
  auto [aec, sock] = co_await acceptor->async_accept(kNoThrow);
  if (aec) co_return;
  asio::ssl::stream<tcp::socket> stream(std::move(sock), *ctx);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
  if (hec) co_return;
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  out->sni = sni != nullptr ? sni : "";
}

asio::awaitable<void> connect(tcp::endpoint at, ContextPtr ctx, std::string host, Handshake* out) {
  auto ex = co_await asio::this_coro::executor;
  asio::ssl::stream<tcp::socket> stream(ex, *ctx);
  auto [cec] = co_await stream.next_layer().async_connect(at, kNoThrow);
  if (cec) co_return;
  verifyServer(stream.native_handle(), host);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  out->accepted = !hec;
}

// A client trusting only the test CA dials `host` (at 127.0.0.1) and meets `leaf`.
Handshake meet(const Certificates& certs, const std::string& leaf, const std::string& host) {
  asio::ssl::context server(asio::ssl::context::tls_server);
  server.use_certificate_chain_file(leaf + ".crt");
  server.use_private_key_file(leaf + ".key", asio::ssl::context::pem);
  auto client = newClientContext();
  EXPECT_TRUE(trustCertificates(*client, certs.ca(), "ca.crt"));

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Handshake server_side, client_side;
  asio::co_spawn(io, serve(&acceptor, &server, &server_side), asio::detached);
  asio::co_spawn(io, connect(acceptor.local_endpoint(), client, host, &client_side),
                 asio::detached);
  io.run();
  client_side.sni = server_side.sni;
  return client_side;
}

class TlsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  static inline Certificates* certs_ = nullptr;
};

// The tunnel and the direct requests both check through verifyServer, so each row holds for
// the broker, the cluster list and enrollment alike.
TEST_F(TlsClient, WhichCertificatesNameTheHost) {
  struct Case {
    const char* name;
    std::string san;
    std::string host;
    bool accepted;
    std::string sni = "";  // checked when accepted
  } cases[] = {
      {"exact name", "DNS:broker.example.test", "broker.example.test", true, "broker.example.test"},
      {"another name", "DNS:other.example.test", "broker.example.test", false},
      {"whole-label wildcard", "DNS:*.example.test", "broker.example.test", true,
       "broker.example.test"},
      {"partial wildcard", "DNS:b*.example.test", "broker.example.test", false},
      {"non-ASCII host against its ASCII name", "DNS:xn--bcher-kva.example.test",
       "bücher.example.test", true, "xn--bcher-kva.example.test"},
      {"ASCII form of the host", "DNS:xn--bcher-kva.example.test", "xn--bcher-kva.example.test",
       true, "xn--bcher-kva.example.test"},
      {"address", "IP:127.0.0.1", "127.0.0.1", true, ""},
      {"address written as a DNS name", "DNS:127.0.0.1", "127.0.0.1", false},
      {"IPv6 address", "IP:::1", "::1", true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = certs_->leaf("leaf" + std::to_string(n++), c.san);
    auto got = meet(*certs_, leaf, c.host);
    EXPECT_EQ(got.accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(got.sni, c.sni);
    }
  }
}

TEST_F(TlsClient, KeyPairsThatCannotBeUsed) {
  auto leaf = certs_->leaf("pair", "DNS:device.example.test");
  auto other = certs_->leaf("other", "DNS:other.example.test");
  const std::string cert = readText(leaf + ".crt");
  const std::string key = readText(leaf + ".key");
  const std::string bad_body = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string bad_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string want;  // empty: accepted
  } cases[] = {
      {"matching pair", cert, key, ""},
      {"key file holding the certificate too", cert, "junk\n" + cert + key, ""},
      {"no certificate", key, key, "tls: failed to find any PEM data in certificate input"},
      {"certificate that does not parse", bad_body, key,
       "tls: failed to parse certificate from PEM data"},
      {"no key", cert, cert, "tls: failed to find any PEM data in key input"},
      {"key that does not parse", cert, bad_key, "tls: failed to parse private key"},
      {"key of another certificate", cert, readText(other + ".key"),
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = newClientContext();
    auto r = useKeyPair(*ctx, c.cert, c.key);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(TlsClient, TrustedFileNeedsACertificate) {
  const std::string ca = certs_->ca();
  auto key = readText(certs_->leaf("plain", "DNS:x.example.test") + ".key");
  // A block with PEM headers is not a plain certificate and does not count.
  std::string with_headers = ca;
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  struct Case {
    const char* name;
    std::string pem;
    bool accepted;
  } cases[] = {
      {"a certificate", ca, true},
      {"among other blocks", key + ca, true},
      {"nothing", "", false},
      {"only a key", key, false},
      {"a certificate with headers", with_headers, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = newClientContext();
    auto r = trustCertificates(*ctx, c.pem, "/etc/ca.crt");
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "/etc/ca.crt: no PEM certificates found");
    }
  }
}

}  // namespace
}  // namespace corvane::tls
