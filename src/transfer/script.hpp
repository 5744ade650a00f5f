#pragma once
// The sans-io half of a copy to or from a sandbox: the shell lines the sandbox runs (every
// path in them quoted, so that no name can run anything), what their answers mean, the chunk
// plan, the checksum and the progress line. Nothing here touches a socket, a clock or a disk.
//
// The sandbox needs nothing but bash and coreutils: a chunk travels as Base64 inside a shell
// command (`base64 -d` writes it) or inside its output (`dd | base64` reads it), and
// `sha256sum` checks the whole file at the end. A tree going out is listed with `find`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace corvane::transfer {

// A text as a successful result (a bare string would read as an error's message too).
inline Result<std::string> okText(std::string s) {
  return Result<std::string>(boost::system::in_place_value, std::move(s));
}

// Bytes per request, either way. It bounds the memory of a copy, whatever the file's size:
// a chunk, its Base64 and the request or answer that carries it.
inline constexpr std::uint64_t kChunkSize = std::uint64_t{1} << 20;

// What sits at a sandbox path, as the probe reports it.
enum class Kind {
  directory,  // a directory, or a link to one
  file,       // anything else that exists (for a source: a regular file, sized below)
  absent,     // nothing, in a directory that exists
  no_parent,  // nothing, and no directory to put it in
};

// A sandbox path as the scripts use it: one starting with "-" gains "./", so that no command
// (find has no "--") can take it for an option.
std::string sandboxPath(std::string_view path);
// The last element of a path ("a/b/" gives "b"), and everything before it ("." for none, "/"
// for the root).
std::string baseName(std::string_view path);
std::string parentDir(std::string_view path);
// `dir`/`name`, without doubling a "/".
std::string joinPath(std::string_view dir, std::string_view name);
// The temporary name beside `path` that a copy writes to before it renames: hidden, with the
// program's name and `tag` in it, so that a person who finds one knows what left it.
std::string tempBeside(std::string_view path, std::string_view tag);

// Checks that each tool is on the sandbox's PATH: prints "missing-tool <name>" and fails for
// the first one that is not (parsed by missingTool). Meant to stand before "&&".
std::string checkTools(std::span<const std::string_view> tools);
// The tool a checkTools line named, if its output says one is missing.
std::optional<std::string> missingTool(std::string_view output);

// Prints one Kind word per path, one per line: "dir", "file", "absent" or "noparent".
std::string probeKinds(std::span<const std::string> paths);
Result<std::vector<Kind>> parseKinds(std::string_view output, std::size_t count);

// A source to read, links followed: "dir 0 <octal mode>", "file <size> <octal mode>" (a
// regular file), "other" or "absent".
std::string probeSource(std::string_view path);
struct Source {
  enum class Type { directory, file, other, absent } type;
  std::uint64_t size = 0;
  unsigned mode = 0;
};
Result<Source> parseSource(std::string_view output);

// Writing: create `tmp` empty (never over something already there), append one chunk given
// as Base64, check the whole, then give it its mode and rename it onto `dest`.
std::string createEmpty(std::string_view tmp);
std::string appendChunk(std::string_view tmp, std::string_view base64);
// The same, for a chunk the file API left in `staging`.
std::string appendStaged(std::string_view staging, std::string_view tmp);
// Prints "staged" when the shell sees `staging` (which the file API just wrote) as a file.
std::string probeStaging(std::string_view staging);
bool stagingWorks(std::string_view probe_output);
std::string sha256Of(std::string_view path);  // prints the hex digest and " -"
std::string finish(std::string_view tmp, unsigned mode, std::string_view dest);
std::string removeAll(std::string_view path);
// Making a tree: directories (parents included), links, modes, the final rename.
std::string makeDirs(std::span<const std::string> dirs);
std::string makeLink(std::string_view target, std::string_view path);
std::string setMode(std::string_view path, unsigned mode);
std::string renameOnto(std::string_view from, std::string_view to);

// Reading: one chunk (index `n` of kChunkSize) as Base64 on one line.
std::string readChunk(std::string_view path, std::uint64_t n);
// The hex digest out of sha256Of's answer; an error when it holds none.
Result<std::string> parseDigest(std::string_view output);

// A tree to read, every entry below `root` (not the root itself), NUL-separated fields as
// Base64: type (d, f, l, other), octal mode, size, path relative to the root, link target.
std::string listTree(std::string_view root);
struct Entry {
  enum class Type { directory, file, link, other } type;
  unsigned mode = 0;
  std::uint64_t size = 0;
  std::string path;    // relative to the tree's root
  std::string target;  // a link's
};
Result<std::vector<Entry>> parseTree(std::string_view base64_output);

// How many chunks a file of `size` bytes travels in (an empty file: none).
std::uint64_t chunkCount(std::uint64_t size);

// Standard Base64 (RFC 4648, "=" padding); decoding ignores white space around the text.
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

// SHA-256 over data given in pieces; hex() ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex();

 private:
  void* ctx_;
};

// The progress line: "  12.0 MiB / 256.0 MiB  [#####.....]  34.1 MiB/s  0:07 left". With
// `total` 0 the bar is full. `seconds` is the time since the copy began.
std::string progressLine(std::uint64_t done, std::uint64_t total, double seconds,
                         std::size_t width = 24);
// "1.5 MiB", "812 B".
std::string sizeText(std::uint64_t bytes);

}  // namespace corvane::transfer
