#include "cli/broker.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/die.hpp"
#include "fs/fs.hpp"
#include "http/token.hpp"
#include "http/url.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "text/duration.hpp"
#include "text/quote.hpp"

namespace corvane::cli {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// --- Device TLS -----------------------------------------------------------------------------

namespace {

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

// The first private key of a PEM file (PKCS#8, SEC 1 EC or PKCS#1 RSA).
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

Result<void> useKeyPair(SSL_CTX* ctx, const Config& cfg) {
  auto cert_pem = fs::readFile(cfg.DeviceCertPath);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = fs::readFile(cfg.DeviceKeyPath);
  if (!key_pem) return key_pem.error();
  // Enrollment writes the key 0600; one copied in by hand may have been left readable.
  warnIfOpenToOthers("device key", cfg.DeviceKeyPath, 0600);
  auto chain = certificateChain(*cert_pem);
  if (!chain) return chain.error();
  auto key = privateKey(*key_pem);
  if (!key) return key.error();
  // A key that belongs to another certificate would only fail later, at the broker, as an
  // opaque handshake error.
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  if (SSL_CTX_use_certificate(ctx, chain->front().get()) != 1) {
    return opensslError("tls: use certificate");
  }
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, (*chain)[i].get()) != 1) {
      return opensslError("tls: add chain certificate");
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) return opensslError("tls: use private key");
  return {};
}

// The system's roots where OpenSSL's default paths name them, but read lazily: the hashed
// directory yields a root only when a chain asks for it, where the bundle file would be parsed
// whole (some 140 certificates, most of a megabyte kept for the life of the session). The
// bundle is read when named (SSL_CERT_FILE) or when there is no such directory.
void useSystemRoots(X509_STORE* store) {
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

Result<std::shared_ptr<asio::ssl::context>> buildClientTLS(const Config& cfg) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();

  if (auto r = useKeyPair(ctx, cfg); !r) return r.error().wrap("load device cert/key");

  auto ca_pem = fs::readFile(cfg.CACertPath);
  if (!ca_pem) return ca_pem.error().wrap("read CA cert");

  // The platform's CA is trusted on top of the system's roots, not instead of them; without a
  // system store only the CA file counts.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  useSystemRoots(store);
  int added = 0;
  auto bio = memBio(*ca_pem);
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
  if (added == 0) return errorf("{}: no PEM certificates found", cfg.CACertPath);

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// --- Opening a tunnel -----------------------------------------------------------------------

Result<tunnel::DialConfig> deviceDialConfig(const Config& cfg) {
  tunnel::DialConfig dc;
  dc.BrokerURL = cfg.BrokerURL;
  dc.Role = "device";
  // Sent even when empty: the broker, not the laptop, decides what an empty id means.
  dc.Headers.add("X-Device-ID", cfg.DeviceID);
  if (!cfg.DeviceCertPath.empty() && !cfg.DeviceKeyPath.empty()) {
    auto tls = buildClientTLS(cfg);
    if (!tls) return tls.error().wrap("build client TLS");
    dc.TLSConfig = std::move(*tls);
  }
  return dc;
}

asio::awaitable<Result<tunnel::SessionPtr>> openTunnel(Config cfg) {
  if (cfg.BrokerURL.empty()) co_return Error("config has no broker_url; run `zeq init`");
  if (cfg.Cluster.empty()) co_return Error("no cluster set; run `zeq cluster use <name>`");
  auto dc = deviceDialConfig(cfg);
  if (!dc) co_return dc.error();
  // Nothing cancels a one-shot command's dial; the handshake timeout bounds it.
  auto background = Context::make(co_await asio::this_coro::executor);
  co_return co_await tunnel::Dial(background, std::move(*dc));
}

// --- Reconnect supervision ------------------------------------------------------------------

tunnelSession watchSession(tunnel::SessionPtr session) {
  // Not a coroutine: it hands back the session's own wait, which keeps `session` alive.
  return {[session]() { return session->closed(); }};
}

namespace {

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The pauses of an outage: 2s doubling to 5m, counting afresh after 10 quiet minutes.
constexpr tunnel::BackoffConfig kReconnectBackoff{std::chrono::seconds(2), std::chrono::minutes(5),
                                                  std::chrono::minutes(10), 0};

}  // namespace

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                    std::shared_ptr<tunnel::RoundTripper> rt, DialFunc dial,
                                    ReconnectHooks hooks) {
  if (!hooks.sleep) hooks.sleep = sleepFor;
  if (!hooks.now) hooks.now = tunnel::Backoff::Clock::now;
  for (;;) {
    co_await (watched.CloseChan() || ctx->done());
    // The command closes its session only after cancelling, so a shutdown never looks like
    // an outage.
    if (ctx->cancelled()) co_return;
    LOG("zeq: tunnel session closed; reconnecting");

    // Each outage counts its attempts from 1 again.
    tunnel::Backoff backoff(kReconnectBackoff, hooks.now);
    tunnel::SessionPtr fresh;
    for (;;) {
      if (ctx->cancelled()) co_return;
      auto dialled = co_await dial(ctx);
      if (dialled) {
        fresh = std::move(*dialled);
        break;
      }
      auto pause = backoff.Next();
      LOG("zeq: reconnect attempt {} failed: {} (retry in {})", backoff.Attempts(), dialled.error(),
          text::formatDuration(pause));
      co_await (hooks.sleep(pause) || ctx->done());
      if (ctx->cancelled()) co_return;
    }
    // Cancelled while the dial was under way: the command has already closed what it held and
    // would never close this one.
    if (ctx->cancelled()) {
      fresh->close();
      co_return;
    }
    LOG("zeq: tunnel reconnected");
    rt->SetSession(fresh);
    watched = watchSession(fresh);
  }
}

namespace {

asio::awaitable<Result<tunnel::SessionPtr>> dialWith(ContextPtr ctx, tunnel::DialConfig cfg) {
  co_return co_await tunnel::Dial(std::move(ctx), std::move(cfg));
}

}  // namespace

asio::awaitable<void> reconnectLoop(ContextPtr ctx, tunnelSession watched,
                                    std::shared_ptr<tunnel::RoundTripper> rt,
                                    tunnel::DialConfig cfg) {
  DialFunc dial = [cfg = std::move(cfg)](ContextPtr c) { return dialWith(std::move(c), cfg); };
  co_await reconnectLoop(std::move(ctx), std::move(watched), std::move(rt), std::move(dial));
}

}  // namespace corvane::cli
