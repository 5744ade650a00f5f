/*
 * Implements the device side of enrollment with OpenSSL and POSIX calls: a P-256 key, its
 * unencrypted PEM, a signed certificate request, the JSON post to the control plane with checks on
 * the returned bridge URL, and the credential files. OpenSSL objects sit in unique_ptrs with
 * deleters, so every early return frees them. Each OpenSSL failure becomes an Error carrying the
 * library's queued reason. Secrets are written in two steps, stage then commit, so a caller can
 * stage several files before renaming any of them into place.
 */
#include "cli/enroll.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include "fs/fs.hpp"
#include "http/direct_transport.hpp"
#include "http/url.hpp"
#include "text/escape.hpp"
#include "text/quote.hpp"
#include "text/trim.hpp"

namespace corvane::cli {
namespace {

// Deleters that let unique_ptr free OpenSSL objects on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// OpenSSL's own reason for the last failure, or `what` when its queue is empty.
Error opensslError(std::string_view what) {
  // ERR_get_error pops the oldest queued code; the rest of the queue is then cleared so a later
  // failure does not report a stale reason.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  // ERR_error_string_n truncates to the buffer and always NUL-terminates it.
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer without copying, so the text is copied into
  // a string before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

void PkeyDeleter::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<DeviceKey> generateDeviceKey() {
  // EVP_PKEY_Q_keygen returns null on failure, which leaves the unique_ptr empty.
  DeviceKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return opensslError("P-256 key generation failed");
  return key;
}

Result<std::string> encodePrivateKey(const DeviceKey& key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes the PKCS#8 form ("PRIVATE KEY"), unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return opensslError("PKCS#8 encoding failed");
  }
  return Result<std::string>(boost::system::in_place_value, bioText(bio.get()));
}

Result<std::string> buildCSR(const DeviceKey& key, std::string_view common_name) {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req) return opensslError("new request");
  if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) return opensslError("version");
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  // The length is passed explicitly (not -1), so the string_view needs no terminating NUL; loc -1
  // and set 0 append CN as a new entry at the end.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return opensslError("subject");
  }
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return opensslError("public key");
  // X509_REQ_sign returns the signature length on success, so zero or a negative value is a
  // failure.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) return opensslError("sign");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return opensslError("PEM");
  return Result<std::string>(boost::system::in_place_value, bioText(bio.get()));
}

std::string deviceNameFromHost(std::string_view hostname) {
  std::string name(hostname.substr(0, hostname.find('.')));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name.empty() ? "laptop" : name;
}

std::string defaultDeviceName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "laptop";
  return deviceNameFromHost(buf);
}

// The JSON body is built first, the URL is parsed, and then one direct round trip is made; the
// answer is read in full, and its status, JSON and bridge URL are checked in that order.
boost::asio::awaitable<Result<EnrollResponse>> postEnroll(std::string enroll_url, std::string token,
                                                          std::string csr_pem) {
  http::OutgoingRequest req;
  req.head.method = "POST";
  req.head.headers.set("Content-Type", "application/json");
  req.body = json::marshal(EnrollRequest{std::move(token), std::move(csr_pem)});
  // Only this redacted form of the URL appears in error messages; the raw URL is never shown.
  const std::string shown = http::redactUrl(enroll_url);
  auto url = http::parseUrl(enroll_url);
  if (!url) co_return url.error().wrap("post " + shown);
  req.head.url = std::move(*url);

  http::DirectTransport transport;
  auto resp = co_await transport.roundTrip(std::move(req));
  if (!resp) co_return resp.error().wrap("post " + shown);
  std::string body;
  // The body is closed whether or not the read succeeded, and only then is a read error returned;
  // the close result is ignored.
  auto read = co_await http::readAll(*resp->body, body);
  (void)co_await resp->body->close();
  if (!read) co_return read.error().wrap("read response");

  // Any status but 200, other 2xx codes included, is an error made of the status text and the
  // trimmed body.
  if (resp->status_code != 200) {
    co_return Error(fmt::format("{}: {}", resp->status, text::trimSpace(body)));
  }
  EnrollResponse out;
  if (auto r = json::unmarshal(body, out); !r) co_return r.error().wrap("decode response");
  // Kept in the configuration and printed by `status`: a terminal control is refused here,
  // before anything reaches the disk.
  if (text::escapeControls(out.BridgeURL, text::LineBreaks::escape) != out.BridgeURL) {
    co_return errorf("bridge_url {} in the answer holds control characters",
                     text::quote(http::redactUrl(out.BridgeURL)));
  }
  // Every tunnel will be dialled to this URL: a control plane (or whoever answered in its
  // place) must not be able to point the device at a broker reached in the clear.
  if (auto bridge = http::parseUrl(out.BridgeURL); bridge) {
    if (auto secure = http::requireSecureTransport(*bridge); !secure) {
      co_return secure.error().wrap(
          fmt::format("bridge_url {} in the answer", text::quote(http::redactUrl(out.BridgeURL))));
    }
  }
  co_return out;
}

Result<void> stageSecret(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  // Whatever sits at the temporary name (an earlier run's leftover with a looser mode, or a
  // link planted by someone who can write to the directory) goes; the key is written only into
  // a file this call created, with mode 0600 from the start.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fs::osError("remove", tmp, errno);
  int fd;
  do {
    // O_EXCL with O_NOFOLLOW fails if anything, a link included, appears at the name after the
    // unlink, so the key only ever lands in a file this call created; EINTR retries the open.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fs::osError("open", tmp, errno);
  std::size_t done = 0;
  // Writes go on until every byte is out, so short writes are fine: 3000 bytes may go out as 2048,
  // then 952.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close and unlink can overwrite it, and the partial file is removed.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fs::osError("write", tmp, e);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failed close also discards the temporary file, so it is never committed.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fs::osError("close", tmp, e);
  }
  return {};
}

// The rename puts the staged file onto `path` in one step; if it fails, the temporary copy of the
// secret is removed.
Result<void> commitSecret(const std::string& path) {
  const std::string tmp = path + ".tmp";
  if (auto r = fs::rename(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return r.error();
  }
  return {};
}

// If staging fails, nothing is renamed and any earlier file at `path` stays.
Result<void> writeSecret(const std::string& path, std::string_view bytes) {
  if (auto r = stageSecret(path, bytes); !r) return r;
  return commitSecret(path);
}

}  // namespace corvane::cli
