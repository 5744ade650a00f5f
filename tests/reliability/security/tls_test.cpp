// Every TLS connection the program makes checks the server: the tunnel to the broker, the direct
// cluster list and enrollment over https. A certificate from a CA it does not trust, one for
// another name (by host name and by IP address) and a server stuck below TLS 1.2 all end the
// command before a byte of the request leaves; the same commands against a proper server reach
// it, so the refusals are the checks' doing. There is no setting that turns the checks off.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/run.hpp"
#include "reliability/security/tls_server.hpp"

namespace corvane::security {
namespace {

using e2e::run;
using e2e::TempDir;

constexpr std::string_view kToken = "enroll-token-never-sent";

enum class Server { good, wrong_name, unknown_ca, tls11 };

const char* serverName(Server s) {
  switch (s) {
    case Server::good:
      return "good";
    case Server::wrong_name:
      return "wrong name";
    case Server::unknown_ca:
      return "unknown CA";
    case Server::tls11:
      return "TLS 1.1 only";
  }
  return "";
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = new TempDir();
    pki_ = new Pki(makePki(pki_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pki_dir_;
  }

  static std::unique_ptr<TlsServer> start(Server s) {
    switch (s) {
      case Server::good:
        return std::make_unique<TlsServer>(pki_->good_crt, pki_->good_key);
      case Server::wrong_name:
        return std::make_unique<TlsServer>(pki_->wrong_crt, pki_->wrong_key);
      case Server::unknown_ca:
        return std::make_unique<TlsServer>(pki_->foreign_crt, pki_->foreign_key);
      case Server::tls11:
        return std::make_unique<TlsServer>(pki_->good_crt, pki_->good_key, TLS1_1_VERSION);
    }
    return nullptr;
  }

  // A configuration that trusts the test CA and presents a device certificate.
  static std::string writeConfig(const TempDir& d, const std::string& broker_url) {
    const std::string path = d / "corvane.json";
    std::ofstream(path) << "{\n  \"app_url\": \"\",\n  \"broker_url\": \"" << broker_url
                        << "\",\n  \"device_id\": \"laptop\",\n  \"cluster\": \"dev\",\n"
                        << "  \"device_cert_path\": \"" << pki_->good_crt << "\",\n"
                        << "  \"device_key_path\": \"" << pki_->good_key << "\",\n"
                        << "  \"ca_cert_path\": \"" << pki_->ca_crt << "\"\n}\n";
    return path;
  }

  static inline TempDir* pki_dir_ = nullptr;
  static inline Pki* pki_ = nullptr;
};

struct Client {
  std::string name;
  std::string request_start;  // what a server that passes the checks receives first
};

TEST_F(TlsTest, EveryConnectionChecksTheServer) {
  const std::vector<Client> clients = {
      {"tunnel", "PUT /tunnel HTTP/1.1\r\n"},
      {"cluster list", "GET /api/clusters HTTP/1.1\r\n"},
      {"enrollment", "POST /api/v1/enroll HTTP/1.1\r\n"},
  };
  for (const auto& client : clients) {
    for (Server kind : {Server::good, Server::wrong_name, Server::unknown_ca, Server::tls11}) {
      for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(client.name + " / " + serverName(kind) + " / " + host);
        auto server = start(kind);
        const std::string url = "https://" + host + ":" + std::to_string(server->port());
        TempDir d;
        e2e::Env env{{"CORVANE_CONFIG", writeConfig(d, url)}};
        std::vector<std::string> args;
        if (client.name == "tunnel") {
          args = {"env", "list", "--sandbox", "sb1"};
        } else if (client.name == "cluster list") {
          args = {"cluster", "ls"};
        } else {
          // No platform CA yet: the system's trust store decides, here holding the test CA.
          args = {"init", "--app-url", url, "--token", std::string(kToken), "--name", "n"};
          env["SSL_CERT_FILE"] = pki_->ca_crt;
          env["CORVANE_CONFIG"] = d / "enrolled.json";
        }
        auto r = run(args, env);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.find(kToken) == std::string::npos) << r.err;
        auto got = server->received();
        if (kind == Server::good) {
          ASSERT_EQ(got.size(), 1u) << r.err;
          EXPECT_EQ(got[0].rfind(client.request_start, 0), 0u) << got[0];
        } else {
          EXPECT_EQ(server->handshakes(), 0) << r.err;
          EXPECT_TRUE(got.empty());
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane::security
