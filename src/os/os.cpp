/*
 * Gives the running program's own file, the per-user settings directory and a private non-blocking
 * descriptor, choosing each system's way at compile time. executablePath takes the raw path that
 * reportedExecutable gets from Linux's /proc, macOS's dyld or FreeBSD's sysctl, then resolves it
 * with realpath. On any other system both steps end in an error.
 */
#include "os/os.hpp"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__FreeBSD__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

#include "fs/fs.hpp"

namespace corvane::os {

namespace {

// The raw path the system reports, not yet resolved.
Result<std::string> reportedExecutable() {
#if defined(__linux__)
  // On Linux the link itself is returned; executablePath's realpath then turns it into the file it
  // points to.
  return Result<std::string>(boost::system::in_place_value, "/proc/self/exe");
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  // A first call with a null buffer and a size of 0 cannot fit the path, but it stores the needed
  // size in size; the second call then gets a buffer one byte larger than that.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return errorf("executable path: the path does not fit");
  }
  return Result<std::string>(boost::system::in_place_value, buf.data());
#elif defined(__FreeBSD__)
  // The mib asks the kernel for a process's executable path, and -1 selects the calling process.
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  std::vector<char> buf(PATH_MAX);
  std::size_t size = buf.size();
  if (::sysctl(mib, 4, buf.data(), &size, nullptr, 0) != 0) {
    return fs::osError("sysctl", "kern.proc.pathname", errno).wrap("executable path");
  }
  return Result<std::string>(boost::system::in_place_value, buf.data());
#else
  return errorf("executable path: not known on this system");
#endif
}

}  // namespace

Result<std::string> executablePath() {
  auto reported = reportedExecutable();
  if (!reported) return reported.error();
  // realpath resolves /proc/self/exe's link, and a macOS path through a symbolic link, to the
  // file itself.
  char* resolved = ::realpath(reported->c_str(), nullptr);
  if (resolved == nullptr) {
    return fs::osError("resolve", *reported, errno).wrap("executable path");
  }
  // Given nullptr, realpath allocated the result with malloc, so it is copied into a string and
  // then freed.
  std::string path(resolved);
  std::free(resolved);
  return Result<std::string>(boost::system::in_place_value, std::move(path));
}

std::string userConfigDir(std::string_view home) {
#if defined(__APPLE__)
  return fs::joinPath({home, "Library", "Application Support"});
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and home/.config is used instead; an absolute
  // value is cleaned with fs::cleanPath first.
  if (xdg != nullptr && xdg[0] == '/') return fs::cleanPath(xdg);
  return fs::joinPath({home, ".config"});
#endif
}

int reopenNonBlocking(int fd) {
#if defined(__linux__)
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Opening /proc/self/fd/N opens the file anew, which gives a new open file description with
  // flags of its own. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC
  // keeps the descriptor out of child processes.
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
#else
  (void)fd;
  // -1 tells the caller that no private description is available here.
  return -1;
#endif
}

}  // namespace corvane::os
