// Linux stand-in of the file operations. A symbolic link plays the part of a
// Windows reparse point; "no sharing" is approximated with advisory locks,
// which is all the development build needs. Folders and files are made for
// their owner alone.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "internal/platform/files.h"
#include "internal/platform/syserror.h"

namespace volmar::platform {

// Linux renames and deletes regardless of who has the file open.
bool IsTransientFileError(std::uint32_t) { return false; }

char Separator() { return '/'; }

// An empty folder yields the bare name, not a path from the root.
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Trailing slashes are dropped first: "/a/b/" gives "/a", "/a" gives "/", and "a" gives an empty
// string. The root is its own parent.
std::string Parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Uses lstat so that a link is classified itself. On an error other than a missing path, kind is
// left unchanged.
Error Inspect(const std::string& path, EntryKind& kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist at the path
    // either.
    if (errno == ENOENT || errno == ENOTDIR) {
      kind = EntryKind::Missing;
      return {};
    }
    return SystemError(static_cast<std::uint32_t>(errno), path);
  }
  if (S_ISLNK(st.st_mode)) kind = EntryKind::ReparsePoint;
  else if (S_ISDIR(st.st_mode)) kind = EntryKind::Directory;
  else if (S_ISREG(st.st_mode)) kind = EntryKind::File;
  else kind = EntryKind::Other;
  return {};
}

namespace {

Error Failed(const char* op, std::string_view path, int code) {
  return SystemError(static_cast<std::uint32_t>(code), std::string(op) + " " + std::string(path));
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return Failed("mkdir", path, errno);
  return {};
}

Error MakeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failed("mkdir", path, ENOTDIR);
  }
  // The parent first; as deep as the path has folders.
  const std::string parent = Parent(path);
  if (!parent.empty() && parent != path) {
    if (Error e = MakeDirectories(parent)) return e;
  }
  if (Error e = MakeDirectory(path)) {
    // Someone else may have made it meanwhile; a folder is all that is wanted.
    if (IsDirectory(path)) return {};
    return e;
  }
  return {};
}

struct NewFile::Impl {
  int fd = -1;
  std::string path;
};
NewFile::NewFile() : impl_(std::make_unique<Impl>()) {}
NewFile::~NewFile() { Close(); }

Error NewFile::Create(const std::string& path) {
  Close();
  impl_->path = path;
  // Locked before it gets its name, where the file system allows: otherwise
  // a sweep could find the new name between the creation and the lock, take
  // the file for one left behind and delete it.
  const std::string parent = Parent(path);
  const int unnamed = ::open(parent.empty() ? "." : parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  int err = 0;
  if (unnamed >= 0) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", unnamed);
    if (::flock(unnamed, LOCK_EX | LOCK_NB) == 0 &&
        ::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      impl_->fd = unnamed;
      return {};
    }
    err = errno;
    ::close(unnamed);
  }
  if (unnamed < 0 || err == ENOENT) {  // ENOENT: no /proc
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      impl_->fd = fd;
      return {};
    }
    err = errno;
    if (fd >= 0) ::close(fd);
  }
  // A folder in the way is named as one, as an open for writing names it.
  if (err == EEXIST && IsDirectory(path)) err = EISDIR;
  return Failed("open", path, err);
}

Error NewFile::Resume(const std::string& path, std::uint64_t& size, bool& busy) {
  Close();
  size = 0;
  busy = false;
  impl_->path = path;
  // Without waiting: a pipe opens at once, and is refused below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return SystemError(static_cast<std::uint32_t>(errno), path);
  auto refuse = [&](int err) {
    ::close(fd);
    return SystemError(static_cast<std::uint32_t>(err), path);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(errno);
  if (!S_ISREG(st.st_mode)) return refuse(EINVAL);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return refuse(errno);
    ::close(fd);
    busy = true;
    return {};
  }
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return refuse(errno);
  impl_->fd = fd;
  size = static_cast<std::uint64_t>(end);
  return {};
}

Error NewFile::Restart() {
  if (::ftruncate(impl_->fd, 0) != 0 || ::lseek(impl_->fd, 0, SEEK_SET) != 0) {
    return SystemError(static_cast<std::uint32_t>(errno), "truncate");
  }
  return {};
}

Error NewFile::Write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("write", impl_->path, errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Error NewFile::Finish(Flush flush) {
  if (flush == Flush::ToDisk && ::fsync(impl_->fd) != 0) return Failed("fsync", impl_->path, errno);
  const int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) return Failed("close", impl_->path, errno);
  return {};
}

void NewFile::Close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

struct CheckedFile::Impl {
  int fd = -1;
  // The size as it was at Open; it does not follow later changes to the file.
  std::uint64_t size = 0;
};
CheckedFile::CheckedFile() : impl_(std::make_unique<Impl>()) {}
CheckedFile::~CheckedFile() { Close(); }

// A caller must check three results: the error, missing and reparse. Only when none is set is a
// file open for Size and Read.
Error CheckedFile::Open(const std::string& path, bool& missing, bool& reparse) {
  Close();
  missing = reparse = false;
  // Without waiting: a pipe opens at once, and is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    // With O_NOFOLLOW, a link as the last part of the path fails with ELOOP.
    if (errno == ELOOP) {
      reparse = true;
      return {};
    }
    return SystemError(static_cast<std::uint32_t>(errno), path);
  }
  struct stat st {};
  // The check uses the descriptor, not the path, so kind and size belong to the very file that was
  // opened even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    reparse = true;  // not a plain file: refused like a link
    return {};
  }
  impl_->fd = fd;
  impl_->size = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::uint64_t CheckedFile::Size() const { return impl_->size; }

// May deliver fewer bytes than the buffer holds before the end of the file, so callers loop until
// got is 0. On an error got is not set.
Error CheckedFile::Read(std::span<std::uint8_t> buffer, std::size_t& got) {
  for (;;) {
    const ssize_t n = ::read(impl_->fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(static_cast<std::uint32_t>(errno), "read");
    got = static_cast<std::size_t>(n);
    return {};
  }
}

void CheckedFile::Close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  // The flag makes the existence check and the rename one step in the kernel; a separate check
  // would leave a gap in which another process could create the target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return SystemError(static_cast<std::uint32_t>(errno), to);
  }
  return {};
}

Error RenameReplacing(const std::string& from, const std::string& to) {
  // An existing target is replaced atomically. Both paths must be on the same file system,
  // otherwise rename fails.
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError(static_cast<std::uint32_t>(errno), to);
  return {};
}

// A missing file is a success with missing set, and content then keeps its old value. A link or
// other non-regular file is an error. After a failure during reading, content may hold the part
// read so far.
Error ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string& content, bool& missing) {
  CheckedFile file;
  bool reparse = false;
  if (Error e = file.Open(path, missing, reparse)) return e;
  if (missing) return {};
  if (reparse) return Error::make("not a regular file: " + path);
  if (file.Size() > maxBytes) return Error::make("file too large: " + path);
  content.clear();
  std::uint8_t buffer[4096];
  for (;;) {
    std::size_t got = 0;
    if (Error e = file.Read(buffer, got)) return e;
    if (got == 0) break;
    // The size checked above is only a snapshot; this keeps the limit when the file grows while it
    // is read. Exactly maxBytes is still accepted.
    if (content.size() + got > maxBytes) return Error::make("file too large: " + path);
    content.append(reinterpret_cast<const char*>(buffer), got);
  }
  return {};
}

Error AppendToFile(const std::string& path, std::string_view content) {
  // O_APPEND positions each write at the current end, so data added by another process in between
  // is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError(static_cast<std::uint32_t>(errno), path);
  const ssize_t n = ::write(fd, content.data(), content.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(content.size())) return SystemError(static_cast<std::uint32_t>(err), path);
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling link count as existing. Any failure gives false, including a folder
  // that may not be searched.
  return ::lstat(path.c_str(), &st) == 0;
}

Error RemoveFile(const std::string& path) {
  // Removes a link itself, not its target. A missing file is an error here.
  if (::unlink(path.c_str()) != 0) return SystemError(static_cast<std::uint32_t>(errno), path);
  return {};
}

Error ListFolder(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  std::error_code ec;
  // The iterator leaves out "." and ".." itself and gives no particular order. An error ends the
  // loop and is reported below; names collected before it remain in the list.
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return SystemError(static_cast<std::uint32_t>(ec.value()), path);
  return {};
}

bool RemoveFileNotInUse(const std::string& path) {
  // A NewFile holds an exclusive advisory lock while it is written; a link
  // fails the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  // The order matters: only a regular file is locked, and only a locked one is unlinked. The lock
  // attempt does not wait, so a file still held by a NewFile makes the result false at once.
  const bool removed = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                       ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

struct HeldEntry::Impl {
  // O_PATH holds an entry of any kind; while it is held, its inode number
  // cannot pass to a new file, so the number tells it from any other.
  int fd = -1;
  std::string path;
  EntryKind kind = EntryKind::Missing;
  dev_t dev = 0;
  ino_t ino = 0;
};
HeldEntry::HeldEntry() : impl_(std::make_unique<Impl>()) {}
HeldEntry::~HeldEntry() { Close(); }

Error HeldEntry::Open(const std::string& path, bool& missing) {
  Close();
  missing = false;
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      missing = true;
      return {};
    }
    return SystemError(static_cast<std::uint32_t>(errno), path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError(static_cast<std::uint32_t>(err), path);
  }
  impl_->fd = fd;
  impl_->path = path;
  impl_->dev = st.st_dev;
  impl_->ino = st.st_ino;
  if (S_ISLNK(st.st_mode)) impl_->kind = EntryKind::ReparsePoint;
  else if (S_ISDIR(st.st_mode)) impl_->kind = EntryKind::Directory;
  else if (S_ISREG(st.st_mode)) impl_->kind = EntryKind::File;
  else impl_->kind = EntryKind::Other;
  return {};
}

EntryKind HeldEntry::Kind() const { return impl_->kind; }

Error HeldEntry::Read(std::size_t maxBytes, std::string& content) {
  if (impl_->kind != EntryKind::File) return Error::make("not a regular file: " + impl_->path);
  // Opened again by its name: what is there now must be the held file.
  const int fd = ::open(impl_->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SystemError(static_cast<std::uint32_t>(errno), impl_->path);
  struct stat st {};
  Error failure;
  if (::fstat(fd, &st) != 0) failure = SystemError(static_cast<std::uint32_t>(errno), impl_->path);
  else if (st.st_dev != impl_->dev || st.st_ino != impl_->ino) failure = Error::make("replaced meanwhile: " + impl_->path);
  content.clear();
  char buffer[4096];
  while (!failure) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = SystemError(static_cast<std::uint32_t>(errno), impl_->path);
    else if (n == 0) break;
    else if (content.size() + static_cast<std::size_t>(n) > maxBytes) failure = Error::make("file too large: " + impl_->path);
    else content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return failure;
}

Error HeldEntry::MoveTo(const std::string& to) {
  // Linux renames by name only. The check that the name still holds this
  // entry and the rename are one step for every other HeldEntry move, by a
  // lock on the folder; in the launcher only such a move takes an entry away
  // from its name (the others rename without replacing), so the check cannot
  // go stale before the rename.
  const std::string parent = Parent(impl_->path);
  const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return SystemError(static_cast<std::uint32_t>(errno), parent);
  auto move = [&]() -> Error {
    while (::flock(dir, LOCK_EX) != 0) {
      if (errno != EINTR) return SystemError(static_cast<std::uint32_t>(errno), parent);
    }
    struct stat st {};
    if (::lstat(impl_->path.c_str(), &st) != 0) return SystemError(static_cast<std::uint32_t>(errno), impl_->path);
    if (st.st_dev != impl_->dev || st.st_ino != impl_->ino) return Error::make("moved meanwhile: " + impl_->path);
    if (::renameat2(AT_FDCWD, impl_->path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return SystemError(static_cast<std::uint32_t>(errno), to);
    }
    impl_->path = to;
    return {};
  };
  const Error failure = move();
  ::close(dir);  // and with it the lock
  return failure;
}

void HeldEntry::Close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

struct ExclusiveHandle::Impl {
  int fd = -1;
};
ExclusiveHandle::ExclusiveHandle() : impl_(std::make_unique<Impl>()) {}
ExclusiveHandle::~ExclusiveHandle() { Close(); }

// Creates the file when missing, but an existing one keeps its content because nothing truncates
// it. The handle counts as open only once the lock is held.
Error ExclusiveHandle::Open(const std::string& path) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError(static_cast<std::uint32_t>(errno), path);
  // The engines lock the first byte (fcntl); holding a write lock on the whole
  // file here fails while any of them holds theirs.
  struct flock lock;
  // Zero start and length make the lock cover the file from its first byte to its end, however far
  // it grows.
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_SETLK fails at once instead of waiting. Such locks belong to the process: they do not
  // exclude a second Open in the same process, and closing any descriptor of this file there drops
  // them.
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError(static_cast<std::uint32_t>(err), path);
  }
  impl_->fd = fd;
  return {};
}

bool ExclusiveHandle::IsOpen() const { return impl_->fd >= 0; }

// Closing the descriptor also releases the lock. The file itself stays on disk.
void ExclusiveHandle::Close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    impl_->fd = -1;
  }
}

}  // namespace volmar::platform
