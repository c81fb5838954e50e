/*
 * Locates the per-user configuration directory and reads and writes files through POSIX calls.
 * write_atomic is built on write_direct: it fills and syncs a temporary file, renames it over the
 * target, then syncs the directory. That order matters, since a rename before the sync could leave
 * an incomplete file under the final name after a crash.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/app_identity.hpp"
#include "core/env.hpp"

namespace tulor::files {

std::optional<std::filesystem::path> user_config_home() {
  // A relative or empty value is passed over, so the result does not depend on the working
  // directory; HOME is then tried under the same test.
  if (auto x = env::get("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return std::filesystem::path(*x);
  if (auto h = env::get("HOME"); h && !h->empty() && (*h)[0] == '/') return std::filesystem::path(*h) / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  auto home = user_config_home();
  if (!home) return std::nullopt;
  return *home / app_identity::kIdentifier;
}

Result<std::filesystem::path, std::string> config_file(std::string_view name) {
  auto dir = config_dir();
  if (!dir) return unexpected(std::string("app_config_dir: neither XDG_CONFIG_HOME nor HOME names a directory"));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return unexpected("mkdir app_config_dir: " + ec.message());
  return *dir / std::filesystem::path(name);
}

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so it is simply repeated.
      if (errno == EINTR) continue;
      // The error text is taken before close, which may change errno.
      if (error) *error = std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
bool write_all(int fd, std::string_view data, std::string* error) {
  // write may accept only part of the data, so the loop goes on from off until everything is
  // handed over; empty data goes straight to fsync.
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  return true;
}
}  // namespace

bool write_direct(const std::filesystem::path& path, std::string_view data, std::string* error) {
  // The mode makes a new file readable and writable by its owner only; an existing file keeps its
  // permissions. O_TRUNC empties the old content before the first new byte is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  const bool ok = write_all(fd, data, error);
  ::close(fd);
  return ok;
}

// tmp_path should be on the same file system as path, because rename(2) cannot cross file systems.
// After a successful rename the target has the temporary file's permissions.
bool write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp_path, std::string_view data,
                  std::string* error, const AtomicWriteOptions& options) {
  auto fault = [&](WriteFault::Step step, const std::string& why) {
    if (options.on_fault) options.on_fault(WriteFault{step, why});
  };
  // Decides the final result after a failed step: false with the original reason, or, when
  // allowed, whatever writing in place gives. A successful fallback returns true and leaves error
  // unset, so only on_fault tells of the first failure.
  auto fall_back = [&](const std::string& why) {
    if (!options.direct_fallback) {
      if (error) *error = why;
      return false;
    }
    std::string direct_error;
    if (write_direct(path, data, &direct_error)) return true;
    fault(WriteFault::Step::DirectWrite, direct_error);
    if (error) *error = direct_error;
    return false;
  };
  std::string why;
  if (!write_direct(tmp_path, data, &why)) {
    ::unlink(tmp_path.c_str());
    fault(WriteFault::Step::TempWrite, why);
    return fall_back(why);
  }
  const int rc = options.rename ? options.rename(tmp_path, path)
                                : (::rename(tmp_path.c_str(), path.c_str()) == 0 ? 0 : errno);
  if (rc != 0) {
    why = std::strerror(rc);
    fault(WriteFault::Step::Rename, why);
    // ENOENT means the temporary file is already gone, which is what the cleanup wants, so it is
    // not reported.
    if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) fault(WriteFault::Step::TempCleanup, std::strerror(errno));
    return fall_back(why);
  }
  // Syncing the directory makes the new name itself durable. It is best effort: the rename has
  // already happened, so a failure here does not change the result. A path without a parent uses
  // ".".
  const int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace tulor::files
