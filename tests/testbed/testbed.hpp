// A test's handle on corvane-testbed, the local stand-in platform: starts the binary under a
// temporary directory, reads the addresses it announces, drives its admin API and stops it
// in the destructor. Test code only: failures throw std::runtime_error, which GoogleTest
// reports as a failed test.
#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testbed {

struct Options {
  bool tls = true;                    // broker over TLS with client certificates
  std::vector<std::string> clusters;  // empty: the testbed's default ("dev", "prod")
  std::vector<std::string> args;      // further command-line flags
};

// An answer of the admin API (or any loopback HTTP server).
struct HttpResult {
  int status = 0;
  std::string body;
  boost::json::value json() const;  // the body parsed; throws when it is not JSON
};

// Selects request-log entries. With min > 0 the testbed waits up to wait_ms for that many.
struct RequestFilter {
  std::string component;  // control, broker, provisioner, runtime, connect
  std::string method;
  std::string path;         // exact URL path (CONNECT: the target)
  std::string path_prefix;  // URL path prefix
  std::int64_t since = 0;   // entries with a larger seq only
  int min = 0;
  int wait_ms = 0;
};

// Device credentials written as files.
struct Device {
  std::string name;
  std::string cert_path;
  std::string key_path;
  std::string ca_path;
};

// What goes into a corvane configuration file pointing at the testbed.
struct ConfigOptions {
  std::string device = "laptop";
  std::string cluster = "dev";  // empty: left out
  bool credentials = true;      // mint device credentials through the admin API
};

class Testbed {
 public:
  explicit Testbed(Options options = {});
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // The JSON line the testbed printed when ready.
  const boost::json::object& info() const { return info_; }
  std::string brokerUrl() const { return field("broker_url"); }
  std::string controlUrl() const { return field("control_url"); }
  std::string controlHttpsUrl() const { return field("control_https_url"); }
  std::string adminUrl() const { return field("admin_url"); }
  std::string caCertPath() const { return field("ca_cert_path"); }
  std::string enrollToken() const { return field("enroll_token"); }
  // A scratch directory that lives as long as the testbed (config files, credentials).
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // One admin request; throws only when the testbed cannot be reached.
  HttpResult admin(std::string_view method, std::string_view target,
                   const boost::json::value& body = nullptr) const;
  // One admin request that must answer 200; returns the parsed body.
  boost::json::value adminJson(std::string_view method, std::string_view target,
                               const boost::json::value& body = nullptr) const;

  boost::json::array requests(const RequestFilter& filter = {}) const;
  // The common filter in one call: entries of a component, optionally one method and path.
  boost::json::array requests(std::string component, std::string method = {},
                              std::string path = {}) const;
  void clearRequests() const;
  // Installs a scripted answer (see testbed/README.md); returns its id.
  std::int64_t script(const boost::json::object& script) const;
  // POST /admin/faults/<name> with the body, e.g. fault("drop"), fault("down", {{"ms", 300}}).
  boost::json::value fault(std::string_view name, const boost::json::value& body = nullptr) const;
  void clearFaults() const;
  // Live tunnels; with min > 0 waits up to wait_ms for that many.
  boost::json::array tunnels(int min = 0, int wait_ms = 0) const;
  void reset() const;
  // Creates a sandbox through the admin API and returns its sandbox_url.
  std::string createSandbox(const std::string& sandbox_id) const;

  // Mints a device certificate and key for name and writes device.crt, device.key and ca.crt
  // into dir (created when missing).
  Device issueDevice(const std::string& name, const std::string& dir) const;
  // Writes dir/corvane.json pointing at this testbed (credentials beside it when asked) and
  // returns its path.
  std::string writeConfig(const std::string& dir, const ConfigOptions& options = {}) const;

 private:
  std::string field(const char* name) const;
  void stop() noexcept;

  std::string dir_;
  boost::json::object info_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string admin_host_;
  int admin_port_ = 0;
};

// A script (for Testbed::script) answering `method path` at `component` with `answer`: status,
// body, stall, raw... as testbed/README.md lists them.
boost::json::object script(std::string component, std::string method, std::string path,
                           boost::json::object answer);

// Values of a header in a request-log entry, in wire order; the name matches without regard
// to case, as HTTP defines.
std::vector<std::string> headerValues(const boost::json::value& entry, std::string_view name);
// The header names of a request-log entry in wire order and spelling.
std::vector<std::string> headerNames(const boost::json::value& entry);

// A blocking HTTP/1.1 exchange with a loopback server (Connection: close, identity bodies).
HttpResult httpRequest(const std::string& host, int port, std::string_view method,
                       std::string_view target, std::string_view body = {},
                       std::string_view content_type = "application/json");

// The testbed binary: $CORVANE_TESTBED_BIN, else the one this build produced.
std::string binaryPath();

}  // namespace corvane::testbed
