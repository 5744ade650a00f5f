#include "fs/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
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

Error refusal(std::string_view op, std::string_view path, int errnum, std::string_view why) {
  std::string message;
  message.append(op).append(" ").append(path).append(": ").append(why);
  return Error(boost::system::error_code(errnum, boost::system::generic_category()),
               std::move(message));
}

std::string_view fileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind";
}

std::string notOurs(std::string_view what, uid_t owner) {
  return fmt::format("{}owned by uid {}, not by the current user (uid {})", what, owner,
                     ::geteuid());
}

}  // namespace

namespace {

enum class Owners { user, userOrRoot };

Result<std::string> readChecked(const std::string& path, FinalLink link, std::size_t max_size,
                                Owners owners) {
  int flags = O_RDONLY | O_NONBLOCK;
  if (link == FinalLink::refuse) {
    flags |= O_NOFOLLOW;
  } else {
    // A link planted by someone else (in /tmp, say) must not choose the file we trust; one of
    // the user's own may, and the file it leads to passes the same checks below.
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && lst.st_uid != ::geteuid()) {
      return refusal("open", path, EPERM, notOurs("symbolic link ", lst.st_uid));
    }
  }
  int fd = openRetry(path.c_str(), flags);
  if (fd < 0) {
    int e = errno;
    struct stat lst {};
    if (e == ELOOP && link == FinalLink::refuse && ::lstat(path.c_str(), &lst) == 0 &&
        S_ISLNK(lst.st_mode)) {
      return refusal("open", path, ELOOP, "is a symbolic link");
    }
    return osError("open", path, e);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    return refusal("open", path, EINVAL,
                   fmt::format("not a regular file ({})", fileKind(st.st_mode)));
  }
  if (owners == Owners::user && st.st_uid != ::geteuid()) {
    return refusal("open", path, EPERM, notOurs("", st.st_uid));
  }
  if (owners == Owners::userOrRoot) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return refusal("open", path, EPERM, notOurs("", st.st_uid));
    }
    const bool shared_group = st.st_gid != ::getegid() || st.st_uid == 0;
    if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && shared_group)) {
      return refusal("open", path, EPERM,
                     fmt::format("writable by other users (mode {:04o})", st.st_mode & 07777));
    }
  }
  const std::string too_big = fmt::format("larger than {} bytes", max_size);
  if (static_cast<std::uintmax_t>(st.st_size) > max_size) {
    return refusal("read", path, EFBIG, too_big);
  }
  // The size may change under us (or be reported as 0, as for /proc files): the cap holds for
  // what is read, not for what fstat said.
  std::string out;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > max_size) return refusal("read", path, EFBIG, too_big);
      out.resize(std::min(out.size() * 2 + 4096, max_size + 1));
    }
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_size) return refusal("read", path, EFBIG, too_big);
  out.resize(got);
  return Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace

Result<std::string> readOwnFile(const std::string& path, FinalLink link, std::size_t max_size) {
  return readChecked(path, link, max_size, Owners::user);
}

Result<std::string> readTrustedFile(const std::string& path, std::size_t max_size) {
  return readChecked(path, FinalLink::followOwn, max_size, Owners::userOrRoot);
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

Result<std::vector<std::string>> mkdirAllReporting(const std::string& path, mode_t mode) {
  std::vector<std::string> missing;
  struct stat st {};
  for (std::string p = cleanPath(path); ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;) {
    missing.push_back(p);
    std::string parent = dirName(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  if (auto r = mkdirAll(path, mode); !r) return r.error();
  return missing;
}

void removeDirs(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    if (::rmdir(d.c_str()) != 0) return;  // not empty: someone else's file is in it
  }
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

// A temporary file the write made itself, removed unless the rename has taken it.
class FreshTemporary {
 public:
  ~FreshTemporary() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  // Creates `path` + ".tmp.XXXXXX" exclusively, so whatever already sits at a name it tries (a
  // link, a pipe, a file of another user in a shared directory) is never opened: the bytes are
  // often secrets (binding values), and nothing else may be emptied on their behalf.
  Result<void> create(const std::string& path, mode_t mode) {
    std::string name = path + ".tmp.XXXXXX";
    const std::string pattern = name;
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return osError("open", pattern, errno);
    fd_ = fd;
    name_ = std::move(name);
    // mkostemp asks for 0600 but the umask may take bits away; the owner must keep both.
    if (::fchmod(fd_, mode) != 0) return osError("open", name_, errno);
    return {};
  }
  Result<void> writeAndSync(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return osError("write", name_, errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // On disk before the rename makes it the file, so a crash leaves the old file or the new.
    if (::fsync(fd_) != 0) return osError("sync", name_, errno);
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return osError("close", name_, errno);
    return {};
  }
  const std::string& name() const { return name_; }
  void renamed() { name_.clear(); }

 private:
  int fd_ = -1;
  std::string name_;
};

// Older releases wrote through `path` + ".tmp" and left it behind after a failed write, maybe
// with a secret and a loose mode. A regular file of ours there goes; anything else stays.
void removeOldLeftover(const std::string& path) {
  const std::string old = path + ".tmp";
  struct stat st {};
  if (::lstat(old.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    ::unlink(old.c_str());
  }
}

}  // namespace

boost::system::result<void, WriteFailure> writeFileAtomic(const std::string& path,
                                                          std::string_view bytes) {
  return writeFileAtomic(path, bytes, 0600);
}

boost::system::result<void, WriteFailure> writeFileAtomic(const std::string& path,
                                                          std::string_view bytes, mode_t mode) {
  FreshTemporary tmp;
  if (auto r = tmp.create(path, mode & 0777); !r) return WriteFailure{WriteStep::write, r.error()};
  if (auto r = tmp.writeAndSync(bytes); !r) return WriteFailure{WriteStep::write, r.error()};
  if (auto r = rename(tmp.name(), path); !r) return WriteFailure{WriteStep::rename, r.error()};
  tmp.renamed();
  removeOldLeftover(path);
  return {};
}

Result<void> checkReplaceable(const std::string& path) {
  {
    FreshTemporary tmp;  // removed when it goes out of scope
    if (auto r = tmp.create(path, 0600); !r) return r;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return osError("replace", path, EISDIR);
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

// ---------------------------------------------------------------------------------------------
// Staged secrets

std::string stagedPath(const std::string& path) { return path + ".tmp"; }

Result<void> stageSecret(const std::string& path, std::string_view bytes) {
  const std::string tmp = stagedPath(path);
  // Whatever sits at the temporary name (an earlier run's leftover with a looser mode, or a
  // link planted by someone who can write to the directory) goes; the key is written only into
  // a file this call created, with mode 0600 from the start.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return osError("remove", tmp, errno);
  int fd;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", tmp, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return osError("write", tmp, e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return osError("close", tmp, e);
  }
  return {};
}

Result<void> commitStaged(const std::string& path) {
  const std::string tmp = stagedPath(path);
  if (auto r = rename(tmp, path); !r) {
    ::unlink(tmp.c_str());
    return r.error();
  }
  return {};
}

void discardStaged(const std::string& path) { ::unlink(stagedPath(path).c_str()); }

// ---------------------------------------------------------------------------------------------
// Directories

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return osError("open", dir, errno);
  std::vector<DirEntry> entries;
  // errno is cleared before each readdir: only its own failure may be left there at the end,
  // not the lstat of an entry removed meanwhile.
  for (errno = 0; dirent* e = ::readdir(d); errno = 0) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const bool directory = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({std::move(name), directory});
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return osError("readdir", dir, read_errno);
  return entries;
}

}  // namespace corvane::fs
