#include "cli/broker.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
#include "text/quote.hpp"

namespace corvane::cli {

namespace asio = boost::asio;

// --- Requests stamped with the cluster ------------------------------------------------------

asio::awaitable<Result<http::Response>> clusterStampedRT::RoundTrip(http::OutgoingRequest req) {
  // `req` is already the caller's request copied; whatever it carried, the broker must see
  // exactly one cluster.
  req.head.headers.set("X-Cluster", cluster_);
  co_return co_await next_->roundTrip(std::move(req));
}

std::shared_ptr<http::Client> newTunnelHTTPClient(std::shared_ptr<tunnel::RoundTripper> rt,
                                                  std::string cluster) {
  return std::make_shared<http::Client>(
      std::make_shared<clusterStampedRT>(std::move(rt), std::move(cluster)));
}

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

// --- One-shot provisioner call --------------------------------------------------------------

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void writeStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<int> provisionerExchange(Config cfg, std::string method, std::string path,
                                         std::optional<boost::json::value> body) {
  auto session = co_await openTunnel(cfg);
  if (!session) {
    die("dial broker: {}", session.error());
    co_return 1;
  }
  // However this call ends, the tunnel goes with it.
  struct CloseSession {
    tunnel::SessionPtr s;
    ~CloseSession() { s->close(); }
  } close_session{*session};

  auto client = newTunnelHTTPClient(tunnel::NewRoundTripper(*session), cfg.Cluster);

  http::OutgoingRequest req;
  if (body) {
    req.body = json::marshal(*body, {.sortKeys = true});
    req.head.headers.set("Content-Type", "application/json");
  }
  if (method.empty() || !std::all_of(method.begin(), method.end(), http::isTokenChar)) {
    die("build request: invalid method {}", text::quote(method));
    co_return 1;
  }
  req.head.method = method;
  auto url = http::parseUrl(std::string(tunnel::kPlaceholderBaseURL) + path);
  if (!url) {
    die("build request: {}", url.error());
    co_return 1;
  }
  req.head.url = std::move(*url);

  auto resp = co_await client->send(std::move(req));
  if (!resp) {
    die("{} {}: {}", method, path, resp.error());
    co_return 1;
  }
  std::string text;
  auto read = co_await http::readAll(*resp->body, text);
  (void)co_await resp->body->close();

  // A failure status stands whatever became of its body: what arrived explains it.
  if (resp->status_code >= 400) {
    die("status={} {}", resp->status_code, text);
    co_return 1;
  }
  // A success whose answer was cut short is not reported as one: half a body says nothing
  // certain about what the provisioner did.
  if (!read) {
    die("{} {}: read response body: {}", method, path, read.error());
    co_return 1;
  }
  if (text.empty()) {
    writeStdout("ok\n");
  } else if (auto indented = indentJSON(text)) {
    writeStdout(*indented + "\n");
  } else {
    writeStdout(text + "\n");
  }
  co_return 0;
}

}  // namespace

std::optional<std::string> indentJSON(std::string_view body) {
  if (!json::parse(body)) return std::nullopt;
  std::size_t first = 0;
  while (first < body.size() && isJSONSpace(body[first])) ++first;
  std::size_t last = body.size();
  while (last > first && isJSONSpace(body[last - 1])) --last;

  std::string out;
  out.reserve(body.size() * 2);
  int depth = 0;
  // An opening bracket waits for its first member before breaking the line, so empty
  // objects and arrays stay "{}" and "[]".
  bool need_indent = false;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = first; i < last; ++i) {
    char c = body[i];
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (isJSONSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      newline(out, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          newline(out, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  out.append(body.substr(last));
  return out;
}

int callProvisioner(std::string method, std::string path, std::optional<boost::json::value> body) {
  auto loaded = LoadConfig();
  if (!loaded.config) {
    die("load config: {}", loaded.config.error());
    return 1;
  }
  asio::io_context io;
  int status = 1;
  asio::co_spawn(io,
                 provisionerExchange(std::move(*loaded.config), std::move(method), std::move(path),
                                     std::move(body)),
                 [&](std::exception_ptr e, int s) {
                   if (e) std::rethrow_exception(e);
                   status = s;
                 });
  io.run();
  return status;
}

}  // namespace corvane::cli
