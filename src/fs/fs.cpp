#include "fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::fs {

std::string errnoText(int errnum) {
  // The C library's texts in the C locale are the familiar ones but capitalised
  // ("No such file or directory"); messages here read in lowercase.
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error osError(std::string_view op, std::string_view path, int errnum) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(errnoText(errnum));
  return Error(boost::system::error_code(errnum, boost::system::generic_category()),
               std::move(message));
}

namespace {

int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return osError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return osError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

namespace {

// Writes all of `bytes` to `fd` and closes it, closed on failure too.
Result<void> writeAllAndClose(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return osError("write", path, e);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return osError("close", path, errno);
  return {};
}

Result<void> writeWithFlags(const std::string& path, std::string_view bytes, mode_t mode,
                            int extra_flags) {
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | extra_flags, mode);
  if (fd < 0) return osError("open", path, errno);
  return writeAllAndClose(fd, path, bytes);
}

}  // namespace

Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  return writeWithFlags(path, bytes, mode, 0);
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, ENOTDIR);
  }
  // Make the parent first; "/" and "." always exist.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (auto slash = trimmed.find_last_of('/'); slash != std::string::npos && slash > 0) {
    std::string parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; that is as good.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return osError("mkdir", path, e);
  }
  return {};
}

Result<void> rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return Error(boost::system::error_code(e, boost::system::generic_category()),
                 "rename " + from + " " + to + ": " + errnoText(e));
  }
  return {};
}

namespace {

// Opens the temporary file of an atomic write and makes sure it is ours alone before a byte
// goes into it. Its name is predictable, so where others can write to the directory (a
// configuration path under /tmp) a link, a pipe or a file of theirs may sit there already: a
// link is refused (O_NOFOLLOW), a pipe without a reader fails at once instead of blocking
// (O_NONBLOCK), and a file owned by someone else is refused. A leftover of our own with a
// looser mode is tightened to 0600: the bytes are often secrets (binding values).
Result<void> writePrivate(const std::string& path, std::string_view bytes) {
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return osError("open", path, errno);
  struct stat st {};
  int refused = 0;
  if (::fstat(fd, &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    refused = EPERM;
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    refused = errno;
  }
  if (refused != 0) {
    ::close(fd);
    return osError("open", path, refused);
  }
  return writeAllAndClose(fd, path, bytes);
}

}  // namespace

boost::system::result<void, WriteFailure> writeFileAtomic(const std::string& path,
                                                          std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  if (auto r = writePrivate(tmp, bytes); !r) return WriteFailure{WriteStep::write, r.error()};
  if (auto r = rename(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return WriteFailure{WriteStep::rename, r.error()};
  }
  return {};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string dirName(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(e);
  }
  return joined.empty() ? "" : cleanPath(joined);
}

}  // namespace corvane::fs
