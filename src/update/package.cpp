/*
 * Reads and writes a simple length-prefixed archive, and installs one by building a full copy
 * beside the application directory and swapping the two. The whole package is parsed in memory
 * first, so malformed input is refused before the disk is touched. Files are flushed before the
 * swap, and a failure up to that point removes the staging directory and leaves the installed copy
 * in place. Once the swap is done, the old copy is removed, and failing to do so is only logged.
 */
#include "update/package.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tulor::update {

constexpr std::string_view kTarget = "tulor_assistant_lib::update";

using namespace tulor::text;

namespace fs = std::filesystem;

namespace {

// The explicit length counts eight letters and the byte 0x01, without the literal's terminating
// zero.
constexpr std::string_view kMagic{"TULORPKG\x01", 9};

// A cursor over the package: each successful read removes its bytes from the front of `in`, and a
// read that does not fit removes none. The views handed out point into the caller's buffer, so
// they must not outlive it.
struct Reader {
  std::string_view in;
  bool take(std::size_t n, std::string_view& out) {
    if (in.size() < n) return false;
    out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  template <class T>
  bool num(T& v) {
    std::string_view b;
    if (!take(sizeof(T), b)) return false;
    v = 0;
    // Least significant byte first, whatever the host's byte order: the bytes 34 12 (hex) give
    // 0x1234.
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= T(static_cast<unsigned char>(b[i])) << (8 * i);
    return true;
  }
};

// The inverse of Reader::num. The width of T is part of the format, which is why callers name it
// explicitly.
template <class T>
void put(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Keeps each entry below the staging directory. Empty parts are refused too, so "a//b" and "a/"
// fail as "a/../b" does; a zero byte is refused because system calls would end the path there.
bool safe_relative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  for (const auto& part : split(p, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

Result<void, std::string> write_file_synced(const fs::path& path, std::string_view data, std::uint32_t mode) {
  // O_EXCL turns an existing file into an error, so a package that lists the same file twice fails
  // to install instead of overwriting the first.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (fd < 0) return unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may accept fewer bytes than asked, so the loop continues from `done`; an interrupted
    // call is simply repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return unexpected("cannot write " + path.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode & 0777);  // the umask must not strip the executable bits
  bool ok = ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) return unexpected("cannot flush " + path.string() + ": " + std::strerror(e));
  return {};
}

// Flushes the directory's own entries, which fsync on a file does not cover. Best effort: a
// failure is not reported.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string random_suffix() {
  std::random_device rd;
  return hex_lower(std::to_string(rd()) + std::to_string(rd())).substr(0, 12);
}

}  // namespace

// Each entry is a type byte, a two-byte path length and the path; an 'F' entry adds mode,
// eight-byte size and data. The list must end with 'E', so input cut off at an entry boundary is
// still recognised as truncated.
Result<std::vector<PackageEntry>, std::string> read_package(std::string_view bytes) {
  Reader r{bytes};
  std::string_view magic;
  if (!r.take(kMagic.size(), magic) || magic != kMagic) return unexpected(std::string("not an update package"));
  std::vector<PackageEntry> out;
  for (;;) {
    std::string_view type;
    if (!r.take(1, type)) return unexpected(std::string("truncated update package"));
    if (type[0] == 'E') break;
    if (type[0] != 'D' && type[0] != 'F') return unexpected(std::string("damaged update package"));
    std::uint16_t len = 0;
    std::string_view path;
    if (!r.num(len) || !r.take(len, path)) return unexpected(std::string("truncated update package"));
    if (!safe_relative(path)) return unexpected("unsafe path in update package: " + std::string(path));
    PackageEntry e;
    e.directory = type[0] == 'D';
    e.path = std::string(path);
    if (!e.directory) {
      std::uint64_t size = 0;
      std::string_view data;
      // The size is compared in 64 bits before it is narrowed to size_t, so a huge value cannot
      // wrap to a small one.
      if (!r.num(e.mode) || !r.num(size) || size > r.in.size() || !r.take(static_cast<std::size_t>(size), data))
        return unexpected(std::string("truncated update package"));
      e.data = std::string(data);
    }
    out.push_back(std::move(e));
  }
  if (!r.in.empty()) return unexpected(std::string("trailing bytes after the update package"));
  return out;
}

// Produces what read_package accepts. A file "a" holding two bytes takes 1 + 2 + 1 + 4 + 8 + 2 =
// 18 bytes, between the magic and the final 'E'.
std::string write_package(const std::vector<PackageEntry>& entries) {
  std::string out(kMagic);
  for (const auto& e : entries) {
    out.push_back(e.directory ? 'D' : 'F');
    put<std::uint16_t>(out, static_cast<std::uint16_t>(e.path.size()));
    out += e.path;
    if (!e.directory) {
      put<std::uint32_t>(out, e.mode);
      put<std::uint64_t>(out, e.data.size());
      out += e.data;
    }
  }
  out.push_back('E');
  return out;
}

Result<void, std::string> install_package(std::string_view bytes, const fs::path& app_dir_in, std::string_view version) {
  auto entries = read_package(bytes);
  if (!entries) return unexpected(entries.error());
  bool has_exe = false;
  for (const auto& e : *entries)
    if (!e.directory && e.path == kExecutableName && (e.mode & 0111)) has_exe = true;
  if (!has_exe) return unexpected(std::string("the update package holds no ") + kExecutableName + " executable");

  std::error_code ec;
  // Resolving symbolic links first makes parent_path the real parent, so the swap acts on the
  // directory itself and not on a link to it.
  const fs::path app_dir = fs::weakly_canonical(app_dir_in, ec);
  if (ec || !fs::exists(app_dir / kInstallMarker))
    return unexpected("the application does not run from an installed copy: " + app_dir_in.string());

  // The new copy is written next to the old one (same file system, so the swap is one rename).
  const fs::path staging = app_dir.parent_path() / ("." + app_dir.filename().string() + ".update-" + random_suffix());
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  // create_directory also returns false when the path already exists, so a leftover staging
  // directory is never reused.
  if (!fs::create_directory(staging, ec)) return unexpected("cannot create " + staging.string() + ": " + ec.message());
  for (const auto& e : *entries) {
    fs::path target = staging / e.path;
    // Parents are created here as well, so a package need not list a directory before the files in
    // it.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      cleanup();
      return unexpected("cannot create " + target.parent_path().string() + ": " + ec.message());
    }
    if (e.directory) {
      fs::create_directories(target, ec);
      if (ec) {
        cleanup();
        return unexpected("cannot create " + target.string() + ": " + ec.message());
      }
      continue;
    }
    if (auto w = write_file_synced(target, e.data, e.mode); !w) {
      cleanup();
      return unexpected(w.error());
    }
  }
  // The new copy needs its own marker, or the next update would refuse it at the check above.
  if (auto w = write_file_synced(staging / kInstallMarker, std::string(version) + "\n", 0644); !w) {
    cleanup();
    return unexpected(w.error());
  }
  sync_dir(staging);

  // The exchange is atomic: the application path names either the old or the new copy at each
  // moment and is never absent.
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) != 0) {
    int e = errno;
    // These codes are taken to mean that the exchange is unsupported and lead to the fallback;
    // other errors end the install.
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) {
      cleanup();
      return unexpected("cannot swap in the new version: " + std::string(std::strerror(e)));
    }
    // File systems without an exchange: two renames, undone if the second fails.
    const fs::path old = app_dir.parent_path() / ("." + app_dir.filename().string() + ".old-" + random_suffix());
    if (::rename(app_dir.c_str(), old.c_str()) != 0) {
      e = errno;
      cleanup();
      return unexpected("cannot move the old version aside: " + std::string(std::strerror(e)));
    }
    if (::rename(staging.c_str(), app_dir.c_str()) != 0) {
      e = errno;
      ::rename(old.c_str(), app_dir.c_str());
      cleanup();
      return unexpected("cannot move the new version in: " + std::string(std::strerror(e)));
    }
    // Puts the old copy where the exchange would have left it, so that the removal below serves
    // both ways.
    fs::rename(old, staging, ec);
  }
  // The renames changed entries in the parent directory, so that is the one to flush.
  sync_dir(app_dir.parent_path());
  // The old version now sits at the staging path. The running process keeps its open files.
  fs::remove_all(staging, ec);
  if (ec)
    log::warn(kTarget, "the old version could not be removed",
              {{"path", staging.string()}, {"error", ec.message()}});
  return {};
}

// The link names the running binary regardless of how it was started; the working directory serves
// only when the link cannot be read.
fs::path running_app_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace tulor::update
