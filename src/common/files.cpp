/*
 * Wraps POSIX file calls and reports each failure as the operation, the path and the lower-cased
 * system text. Descriptors are opened close-on-exec and closed on the error paths too. DirOf
 * yields what MakeDirs takes, and MakeDirs has to run before WritePrivateFile when the directory
 * may be missing.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace corvane::common {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // A second capital marks an abbreviation, which keeps its case; "No such file" becomes "no such
  // file".
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1])))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error("open " + path + ": " + ErrnoText(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(Error("read " + path + ": " + ErrnoText(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  namespace fs = std::filesystem;
  if (dir.empty()) return Ok();
  // The missing ones, outermost first, so each is made with `mode` (not left to the umask of
  // create_directories, nor changed afterwards if it already existed).
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::path(dir).lexically_normal(); !p.empty(); p = p.parent_path()) {
    const auto st = fs::status(p, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) return Fail(Error("mkdir " + p.string() + ": " + ErrnoText(ENOTDIR)));
      break;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Error("mkdir " + p.string() + ": " + ErrnoText(ec.value())));
    }
    missing.push_back(p);
    // Stops at the root, or at the first part of a relative path: "data/a" collects "data/a", then
    // "data".
    if (p == p.parent_path() || !p.has_parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the directory since the check
    // above.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error("mkdir " + it->string() + ": " + ErrnoText(errno)));
    }
  }
  return Ok();
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // For "/x" the directory is the root itself, not an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> WritePrivateFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error("open " + path + ": " + ErrnoText(errno)));
  // The mode given to open applies only to a file it creates, so an existing one is narrowed here,
  // before any content is written.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error("chmod " + path + ": " + ErrnoText(err)));
  }
  for (size_t off = 0; off < content.size();) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error("write " + path + ": " + ErrnoText(err)));
    }
    // A write may take only part of the data; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(Error("write " + path + ": " + ErrnoText(errno)));
  return Ok();
}

}  // namespace corvane::common
