#pragma once
// File-system calls with the program's own error texts: lowercase, naming the operation and
// the path ("open /tmp/x.json: no such file or directory"), the errno kept as the testable
// cause (`err.is(boost::system::errc::no_such_file_or_directory)`).

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace corvane::fs {

// "<op> <path>: <reason>" for an errno value.
Error osError(std::string_view op, std::string_view path, int errnum);
// The lowercase reason alone: "no such file or directory".
std::string errnoText(int errnum);

// The whole file. Errors: "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// Creates or truncates `path` (a new file gets `mode`, an existing one keeps its own) and
// writes `bytes`. Errors: "open <path>: ...", "write <path>: ...", "close <path>: ...".
Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode);

// Creates `path` and any missing parents with `mode`; an existing directory is fine.
// Errors: "mkdir <dir>: ..." naming the directory that could not be made.
Result<void> mkdirAll(const std::string& path, mode_t mode);

// Errors: "rename <from> <to>: ...".
Result<void> rename(const std::string& from, const std::string& to);

// Which step of an atomic write failed; callers word the two differently.
enum class WriteStep { write, rename };
struct WriteFailure {
  WriteStep step;
  Error error;  // the file-system error as is, unwrapped
};

// Every file the program keeps is written this way: the bytes go to `path` + ".tmp", created
// with mode 0600 (or truncated and set to 0600 if a failed write left it behind), and a rename
// moves it onto `path`, so the file always ends up 0600. A reader sees the old file or the new
// one, never a mix. A symbolic link, a pipe or another user's file in place of the temporary
// file is refused, never written through. When the rename fails the temporary file is removed;
// after a failed write it is left for the next write to truncate.
boost::system::result<void, WriteFailure> writeFileAtomic(const std::string& path,
                                                          std::string_view bytes);

// Lexical path handling: "a//b/../c/" cleans to "a/c", an empty path to ".".
std::string cleanPath(std::string_view path);
// All but the last element, cleaned: "/tmp/x.json" gives "/tmp", "x.json" gives ".".
std::string dirName(std::string_view path);
// The elements joined by "/" and cleaned; empty elements are skipped.
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace corvane::fs
