/*
 * Runs a test peer as a child process wired to two pipes, and makes a self-signed localhost
 * certificate with the openssl command. The constructor blocks until the child's first output
 * line, which must read "LISTEN host:port". It keeps only the write end of the child's standard
 * input, which the destructor closes before reaping the child.
 */
#pragma once
// Starts the Go yamux peer (tests/tunnel/peer) and, for TLS, a throwaway certificate for
// localhost. The peer exits when its standard input closes, so a crashed test leaves nothing
// behind.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::testing {

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child drops its copy of the stdin write end, or the peer would hold its own input open
      // and never see it close.
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    // With its copy of out[1] closed, the parent's fgets gets EOF if execv fails and the child
    // takes _exit(127), instead of blocking.
    close(out[1]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    if (!f || !fgets(line, sizeof line, f)) throw std::runtime_error("peer did not start");
    fclose(f);
    std::string l(line);
    if (l.rfind("LISTEN ", 0) != 0) throw std::runtime_error("peer said: " + l);
    addr_ = l.substr(7, l.find_last_not_of("\r\n") - 6);
    port_ = addr_.substr(addr_.rfind(':') + 1);
  }
  ~PeerProcess() {
    // A peer a test stopped through pid() must be resumed to notice its input closing, or waitpid
    // would block.
    kill(pid_, SIGCONT);
    close(stdin_);
    int status;
    waitpid(pid_, &status, 0);
  }
  const std::string& addr() const { return addr_; }
  const std::string& port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string addr_, port_;
};

// A self-signed certificate for localhost and 127.0.0.1 in `dir`: cert.pem, key.pem.
inline void makeLocalhostCert(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 1 -subj /CN=localhost -addext "
      "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
}

}  // namespace corvane::testing
