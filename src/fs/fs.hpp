#pragma once
// File-system calls with the program's own error texts: lowercase, naming the operation and
// the path ("open /tmp/x.json: no such file or directory"), the errno kept as the testable
// cause (`err.is(boost::system::errc::no_such_file_or_directory)`).

#include <sys/types.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace corvane::fs {

// "<op> <path>: <reason>" for an errno value.
Error osError(std::string_view op, std::string_view path, int errnum);
// The lowercase reason alone: "no such file or directory".
std::string errnoText(int errnum);

// The whole file. Errors: "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// What readOwnFile does with a symbolic link as the last element of the path.
enum class FinalLink {
  refuse,     // a file only this program writes: its writer replaces a link, never follows one
  followOwn,  // a file the user may have linked in (a dotfile kept elsewhere): only their own link
};

// The most readOwnFile reads: every file it serves is a few kilobytes of JSON.
inline constexpr std::size_t kMaxOwnFileSize = std::size_t{1} << 20;

// The whole of a small file the program trusts (the configuration, a stored binding): it must
// be a regular file owned by the effective user and at most `max_size` bytes. The open never
// blocks (a pipe or a device fails at once) and memory is bounded whatever sits at the path.
// Errors, each naming the path, the errno as the testable cause: the open's own error ("open
// <path>: no such file or directory"); "open <path>: is a symbolic link" (ELOOP);
// "open <path>: symbolic link owned by uid N, not by the current user (uid M)" and "open <path>:
// owned by uid N, not by the current user (uid M)" (EPERM); "open <path>: not a regular file
// (a character device)" (EINVAL); "read <path>: is a directory" (EISDIR); "read <path>: larger
// than 1048576 bytes" (EFBIG); "read <path>: ..." for a failed read.
Result<std::string> readOwnFile(const std::string& path, FinalLink link,
                                std::size_t max_size = kMaxOwnFileSize);

// A file the configuration names for the device's identity (its key, its certificate, the
// platform's CA), read as readOwnFile reads the configuration (regular, at most `max_size`,
// never blocking, a final link only when it is the user's own), except that root may own it
// too (a CA installed for the whole machine). Whoever could write it could choose whom the
// program trusts, so it is refused when a user other than root and the current one could:
// owned by another user (EPERM, readOwnFile's text), or writable by others, or by a group
// that is not the user's own: "open <path>: writable by other users (mode 0666)" (EPERM).
Result<std::string> readTrustedFile(const std::string& path,
                                    std::size_t max_size = kMaxOwnFileSize);

// Creates or truncates `path` (a new file gets `mode`, an existing one keeps its own) and
// writes `bytes`. Errors: "open <path>: ...", "write <path>: ...", "close <path>: ...".
Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Creates `path` and any missing parents with `mode`; an existing directory is fine.
// Errors: "mkdir <dir>: ..." naming the directory that could not be made.
Result<void> mkdirAll(const std::string& path, mode_t mode);

// mkdirAll, reporting the directories this call made, innermost first, so that a caller that
// turns back can take them away again with removeDirs (which removes only empty ones).
Result<std::vector<std::string>> mkdirAllReporting(const std::string& path, mode_t mode);
void removeDirs(const std::vector<std::string>& dirs);

// Errors: "rename <from> <to>: ...".
Result<void> rename(const std::string& from, const std::string& to);

// Which step of an atomic write failed; callers word the two differently.
enum class WriteStep { write, rename };
struct WriteFailure {
  WriteStep step;
  Error error;  // the file-system error as is, unwrapped
};

// Every file the program keeps is written this way: the bytes go to a fresh temporary file
// beside `path` (`path` + ".tmp." and six random characters, created exclusively with mode
// 0600), are synced, and a rename moves the file onto `path`, so the file always ends up 0600.
// A reader sees the old file or the new one, never a mix. Nothing that sits at a temporary
// name already (a link, a pipe, another user's file) is opened, let alone written through or
// emptied. On any failure the temporary file is removed. A leftover of ours at the fixed name
// `path` + ".tmp" (older releases wrote through it) is removed after a successful write.
boost::system::result<void, WriteFailure> writeFileAtomic(const std::string& path,
                                                          std::string_view bytes);
// The same, for a file of the user's that the program edits (an AI client's configuration):
// the new file gets `mode` (permission bits only) instead of 0600, so the user's choice stays.
boost::system::result<void, WriteFailure> writeFileAtomic(const std::string& path,
                                                          std::string_view bytes, mode_t mode);

// Whether a file can later be put at `path` by writeFileAtomic or commitStaged, checked
// before work that cannot be undone (an enrollment spends its one-time token): a fresh
// temporary file can be made beside it (and is removed at once), and `path` is not a directory.
// Errors: "open <path>.tmp.XXXXXX: ..." as writeFileAtomic words it; "replace <path>: is a
// directory" (EISDIR).
Result<void> checkReplaceable(const std::string& path);

// Lexical path handling: "a//b/../c/" cleans to "a/c", an empty path to ".".
std::string cleanPath(std::string_view path);
// All but the last element, cleaned: "/tmp/x.json" gives "/tmp", "x.json" gives ".".
std::string dirName(std::string_view path);
// The elements joined by "/" and cleaned; empty elements are skipped.
std::string joinPath(std::initializer_list<std::string_view> elements);

// Secret files replaced as a set (a device's certificate, key and CA) are written in two
// steps, so that all of them are in place or none is. stageSecret writes `bytes` to
// stagedPath(path) (a fresh file, mode 0600; a leftover temporary file or a symbolic link in
// its place is removed first, never written through); commitStaged renames it onto `path`,
// removing the temporary file if that fails; discardStaged removes one that is not to be
// committed. Errors: "remove <tmp>: ...", "open <tmp>: ...", "write <tmp>: ...", "close <tmp>:
// ...", "rename <tmp> <path>: ...".
std::string stagedPath(const std::string& path);
Result<void> stageSecret(const std::string& path, std::string_view bytes);
Result<void> commitStaged(const std::string& path);
void discardStaged(const std::string& path);

struct DirEntry {
  std::string name;
  bool directory = false;  // a directory itself, not a link to one
};
// The entries of `dir` but "." and "..", in the order the system lists them. Errors: "open
// <dir>: ..." (ENOENT for a missing directory), "readdir <dir>: ...".
Result<std::vector<DirEntry>> listDir(const std::string& dir);

}  // namespace corvane::fs
