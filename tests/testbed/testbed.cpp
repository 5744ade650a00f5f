/*
 * Starts the corvane-testbed binary as a child process joined by two pipes, reads the JSON ready
 * line it prints, and then drives its admin API through a minimal blocking HTTP/1.1 client on
 * loopback. The constructor must finish before any admin call, because admin_host_ and admin_port_
 * come from the ready line's admin_url. Every admin wrapper goes through adminJson, which demands
 * status 200, and every failure is a std::runtime_error prefixed "testbed: ". stop() ends the
 * child, closes the pipes and removes the temporary directory; the destructor and the
 * constructor's failure paths call it.
 */
#include "testbed/testbed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#ifndef CORVANE_TESTBED_BIN
#error "CORVANE_TESTBED_BIN must name the corvane-testbed binary"
#endif

namespace corvane::testbed {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// The "testbed: " prefix marks which failures come from the harness rather than from the code
// under test.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("testbed: " + what); }

// Reads errno, so it must run straight after the failing call, before anything else can change
// errno.
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// send may write only part of the data, so this loops until all of it is gone. MSG_NOSIGNAL turns
// a closed peer into an EPIPE error instead of a SIGPIPE that would kill the test process. EINTR
// retries; zero or any other error throws.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(sysError("send"));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// "http://127.0.0.1:1234" -> host and port.
void splitUrl(const std::string& url, std::string& host, int& port) {
  auto start = url.find("://");
  if (start == std::string::npos) fail("bad URL " + url);
  auto hostport = url.substr(start + 3);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) fail("URL without port " + url);
  host = hostport.substr(0, colon);
  port = std::stoi(hostport.substr(colon + 1));
}

void writeFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) fail("write " + path.string());
  // Permissions are applied after the write, so a credential file ends up as 0600.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters and '/' pass through; anything else is percent-encoded, e.g. a space
    // (0x20) gives hex[2] and hex[0], which is "%20".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

json::value HttpResult::json() const {
  boost::system::error_code ec;
  // Parsing with an error code lets the failure message carry the offending body.
  auto v = boost::json::parse(body, ec);
  if (ec) fail("answer is not JSON (" + ec.message() + "): " + body);
  return v;
}

json::object script(std::string component, std::string method, std::string path,
                    json::object answer) {
  // These keys overwrite any of the same name already present in answer.
  answer["component"] = std::move(component);
  answer["method"] = std::move(method);
  answer["path"] = std::move(path);
  return answer;
}

std::vector<std::string> headerValues(const json::value& entry, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : entry.at("headers").as_array()) {
    const auto& pair = h.as_array();
    std::string_view n = pair.at(0).as_string();
    // Each header is a [name, value] pair. The lengths are compared first because this form of
    // std::equal would read past the end of a shorter name. Casting to unsigned char keeps tolower
    // defined for bytes above 127.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      out.emplace_back(pair.at(1).as_string());
    }
  }
  return out;
}

std::vector<std::string> headerNames(const json::value& entry) {
  std::vector<std::string> out;
  for (const auto& h : entry.at("headers").as_array()) {
    out.emplace_back(h.as_array().at(0).as_string());
  }
  return out;
}

std::string binaryPath() {
  // A non-empty environment variable overrides the path compiled into the build.
  if (const char* env = std::getenv("CORVANE_TESTBED_BIN"); env != nullptr && *env != '\0') {
    return env;
  }
  return CORVANE_TESTBED_BIN;
}

HttpResult httpRequest(const std::string& host, int port, std::string_view method,
                       std::string_view target, std::string_view body,
                       std::string_view content_type) {
  // One request per connection: Connection: close lets end-of-stream mark the end of the body, so
  // the answer's Content-Length is never parsed.
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) fail(sysError("socket"));
  // Long enough for the admin API's own waits; a hung testbed still ends the test.
  timeval tv{120, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only IPv4 literals are accepted; no name is resolved.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) fail("not an IPv4 address: " + host);
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail(sysError("connect " + host + ":" + std::to_string(port)));
  }
  std::string req;
  req += std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  req += "Host: " + host + ":" + std::to_string(port) + "\r\nConnection: close\r\n";
  // Content-Type goes out only with a body, while Content-Length is always sent, even as 0.
  if (!body.empty()) {
    req += "Content-Type: " + std::string(content_type) + "\r\n";
  }
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  writeAll(sock.fd, req);

  std::string raw;
  char buf[16384];
  // Reads until the server closes the connection. When the 120-second receive timeout expires,
  // recv fails and the request throws instead of hanging.
  for (;;) {
    ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(sysError("recv"));
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  auto head_end = raw.find("\r\n\r\n");
  // Example: "HTTP/1.1 404 Not Found" passes this check, and characters 9 to 11 give status 404.
  if (head_end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) {
    fail("malformed answer to " + std::string(method) + " " + std::string(target) + ": " + raw);
  }
  std::string head = raw.substr(0, head_end);
  // Headers are lowercased in a copy only for this search. A chunked answer is rejected because
  // the body is taken verbatim after the blank line.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    fail("chunked answers are not supported by this client");
  }
  HttpResult result;
  result.status = std::stoi(raw.substr(9, 3));
  result.body = raw.substr(head_end + 4);
  return result;
}

Testbed::Testbed(Options options) {
  char tmpl[] = "/tmp/corvane-testbed-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail(sysError("mkdtemp"));
  dir_ = tmpl;
  std::string state = dir_ + "/state";

  // -exit-on-stdin-eof ties the child's life to the pipe that this process holds open.
  std::vector<std::string> args = {binaryPath(), "-state-dir", state, "-exit-on-stdin-eof"};
  if (!options.tls) args.push_back("-no-tls");
  if (!options.clusters.empty()) {
    std::string list;
    // Clusters are joined with commas, e.g. {"c1", "c2"} becomes "c1,c2".
    for (const auto& c : options.clusters) list += (list.empty() ? "" : ",") + c;
    args.push_back("-clusters");
    args.push_back(list);
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive until execv in the child replaces the
  // process image.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The testbed stops when its stdin ends, so it never outlives a test process that dies.
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps these descriptors out of other children. dup2 in the child yields stdin and
  // stdout without that flag, so the testbed keeps them across execv.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    fail(sysError("pipe"));
  }
  pid_ = ::fork();
  if (pid_ < 0) fail(sysError("fork"));
  // In the child a failed execv ends with _exit(127), which skips the parent's exit handlers and
  // buffered output copied by fork.
  if (pid_ == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent keeps the write end of the child's stdin and the read end of its stdout; closing
  // stdin_fd_ gives the child EOF.
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];

  // The ready line arrives within well under a second; the bound only catches a broken build.
  std::string line;
  // The remaining time is recomputed on each pass. A poll result of 0 or no time left means
  // timeout; a read of 0 means the child closed stdout. Both call stop() before throwing, because
  // a constructor that throws never reaches the destructor.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int r = left > 0 ? ::poll(&pfd, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    char buf[4096];
    ssize_t n = r > 0 ? ::read(stdout_fd_, buf, sizeof buf) : 0;
    if (n <= 0) {
      stop();
      fail("corvane-testbed (" + binaryPath() + ") did not announce its addresses" +
           (r == 0 ? " in time" : ""));
    }
    line.append(buf, static_cast<size_t>(n));
  }
  boost::system::error_code ec;
  // Only text up to the first newline is parsed; any later bytes are ignored.
  auto v = boost::json::parse(line.substr(0, line.find('\n')), ec);
  if (ec || !v.is_object()) {
    stop();
    fail("bad ready line: " + line);
  }
  info_ = v.as_object();
  // Admin requests go to the host and port taken from the announced admin_url.
  splitUrl(adminUrl(), admin_host_, admin_port_);
}

Testbed::~Testbed() { stop(); }

// SIGTERM first, then up to 200 checks 10 ms apart (about 2 s) before SIGKILL and a blocking wait.
// Resetting pid_ to -1 makes a second call a no-op.
void Testbed::stop() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  // Each descriptor is set to -1 after closing, so a repeated stop() closes nothing twice.
  for (int* fd : {&stdin_fd_, &stdout_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps removal failures from throwing out of this noexcept function.
    fs::remove_all(dir_, ec);
  }
}

std::string Testbed::field(const char* name) const {
  auto it = info_.find(name);
  // A missing or non-string field yields an empty string.
  if (it == info_.end() || !it->value().is_string()) return {};
  return std::string(it->value().as_string());
}

HttpResult Testbed::admin(std::string_view method, std::string_view target,
                          const json::value& body) const {
  // A null body is sent empty, so no Content-Type header goes out.
  std::string text = body.is_null() ? std::string() : json::serialize(body);
  return httpRequest(admin_host_, admin_port_, method, target, text);
}

json::value Testbed::adminJson(std::string_view method, std::string_view target,
                               const json::value& body) const {
  auto r = admin(method, target, body);
  if (r.status != 200) {
    fail(std::string(method) + " " + std::string(target) + ": status " + std::to_string(r.status) +
         ": " + r.body);
  }
  return r.json();
}

json::array Testbed::requests(const RequestFilter& f) const {
  std::string q;
  // Empty values are skipped, and so are zero or negative numbers, which never reach add. Example:
  // component "control" with min 2 gives "?component=control&min=2".
  auto add = [&q](const char* key, const std::string& value) {
    if (value.empty()) return;
    // Appended piece by piece: GCC 12 at -O3 misreads the chained temporaries as overlapping.
    q += q.empty() ? '?' : '&';
    q += key;
    q += '=';
    q += urlEncode(value);
  };
  add("component", f.component);
  add("method", f.method);
  add("path", f.path);
  add("path_prefix", f.path_prefix);
  if (f.since > 0) add("since", std::to_string(f.since));
  if (f.min > 0) add("min", std::to_string(f.min));
  if (f.wait_ms > 0) add("wait_ms", std::to_string(f.wait_ms));
  return adminJson("GET", "/admin/requests" + q).at("requests").as_array();
}

json::array Testbed::requests(std::string component, std::string method, std::string path) const {
  RequestFilter f;
  f.component = std::move(component);
  f.method = std::move(method);
  f.path = std::move(path);
  return requests(f);
}

void Testbed::clearRequests() const { adminJson("DELETE", "/admin/requests"); }

std::int64_t Testbed::script(const json::object& script) const {
  // The answer carries an array of ids, and only the first is returned.
  return adminJson("POST", "/admin/scripts", script)
      .at("ids")
      .as_array()
      .at(0)
      .to_number<std::int64_t>();
}

json::value Testbed::fault(std::string_view name, const json::value& body) const {
  return adminJson("POST", "/admin/faults/" + std::string(name), body);
}

void Testbed::clearFaults() const { adminJson("DELETE", "/admin/faults"); }

json::array Testbed::tunnels(int min, int wait_ms) const {
  // min and wait_ms are always sent, even when 0.
  return adminJson("GET", "/admin/tunnels?min=" + std::to_string(min) +
                              "&wait_ms=" + std::to_string(wait_ms))
      .at("tunnels")
      .as_array();
}

void Testbed::reset() const { adminJson("POST", "/admin/reset"); }

std::string Testbed::createSandbox(const std::string& sandbox_id) const {
  auto v = adminJson("POST", "/admin/sandboxes", json::object{{"sandbox_id", sandbox_id}});
  return std::string(v.at("sandbox_url").as_string());
}

Device Testbed::issueDevice(const std::string& name, const std::string& dir) const {
  auto v = adminJson("POST", "/admin/devices", json::object{{"name", name}}).as_object();
  // The directory is made owner-only (0700), and each of the three PEM files is written as 0600.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  Device d{name, dir + "/device.crt", dir + "/device.key", dir + "/ca.crt"};
  writeFile(d.cert_path, v.at("cert_pem").as_string());
  writeFile(d.key_path, v.at("key_pem").as_string());
  writeFile(d.ca_path, v.at("ca_pem").as_string());
  return d;
}

std::string Testbed::writeConfig(const std::string& dir, const ConfigOptions& o) const {
  // Keys in the order corvane itself writes them; empty optional keys are left out.
  json::object cfg;
  cfg["app_url"] = controlUrl();
  cfg["broker_url"] = brokerUrl();
  cfg["device_id"] = o.device;
  if (!o.cluster.empty()) cfg["cluster"] = o.cluster;
  fs::create_directories(dir);
  if (o.credentials) {
    // The credentials go into the same directory as the configuration file.
    auto d = issueDevice(o.device, dir);
    cfg["device_cert_path"] = d.cert_path;
    cfg["device_key_path"] = d.key_path;
    cfg["ca_cert_path"] = d.ca_path;
  }
  std::string text = "{\n";
  bool first = true;
  for (const auto& kv : cfg) {
    text += first ? "" : ",\n";
    text += "  \"" + std::string(kv.key()) + "\": " + json::serialize(kv.value());
    first = false;
  }
  text += "\n}\n";
  auto path = dir + "/corvane.json";
  writeFile(path, text);
  return path;
}

}  // namespace corvane::testbed
