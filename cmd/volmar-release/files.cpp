/*
 * Reads, creates, replaces and removes files through POSIX calls; the functions that can refuse
 * return an Error naming the path. Both ways of writing go through WriteAll, which flushes the
 * content, and then flush the parent folder. WriteNewFile creates the final name directly and
 * deletes it again on failure, while PlaceFile fills a temporary neighbour and then renames or
 * links it. A publish runs CheckPlaceUnder before it writes anything, then takes ExclusiveLock,
 * and only under that lock clears leftover temporary files and places new ones.
 */
#include "cmd/volmar-release/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace volmar::release {

namespace {

// mkstemp's template: the prefix and six characters of its own.
constexpr char kTemporaryPrefix[] = ".volmar-release-";
constexpr std::size_t kTemporaryRandom = 6;

// The code is an argument because a cleanup call such as close() may change errno before the
// message is built; callers that clean up first save it.
Error SystemFailure(const std::string& what, const std::string& path, int code) {
  return Error::make(what + " " + path + ": " + std::strerror(code), static_cast<std::uint32_t>(code));
}

// Works on the text alone: "a" gives ".", "/a" gives "/" and "/srv/a" gives "/srv". "/" and "."
// are their own parents, which ends the recursion in MakeFoldersWith.
std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error WriteAll(int fd, const std::string& path, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemFailure("write", path, errno);
    // write() may take only part of the data; the next round goes on from here.
    done += static_cast<std::size_t>(n);
  }
  // PlaceFile renames only after this flush; otherwise a crash could leave the final name on
  // content that never reached the disk.
  if (::fsync(fd) != 0) return SystemFailure("flush", path, errno);
  return {};
}

// The folder's entry list reaches the disk too, so that a rename survives a crash.
void SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

Error MakeFoldersWith(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat() follows links, so a link to a folder passes as a folder here, unlike in
  // CheckPlaceUnder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::make(dir + ": not a folder");
  }
  const std::string parent = ParentOf(dir);
  if (parent != dir) {
    if (Error e = MakeFoldersWith(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may have made the folder since the stat() above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SystemFailure("create folder", dir, errno);
  return {};
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat() does not follow links, so a dangling link still counts as present and its name is not
  // taken for a free one.
  return ::lstat(path.c_str(), &st) == 0;
}

Error MakeOwnerOnlyFolder(const std::string& dir) { return MakeFoldersWith(dir, 0700); }
Error MakeFolders(const std::string& dir) { return MakeFoldersWith(dir, 0755); }

Error CheckPlaceUnder(const std::string& root, const std::string& path) {
  // Examines each longer prefix below the root, never the root itself, which may therefore be a
  // link. With root "/srv" and path "/srv/a/b", the first round looks at "/srv/a"; the second
  // finds no further slash, so end becomes npos and part is the whole path, which must be a
  // regular file.
  for (std::size_t end = root.size(); end != std::string::npos;) {
    end = path.find('/', end + 1);
    const std::string part = path.substr(0, end);
    struct stat st;
    if (::lstat(part.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return SystemFailure("examine", part, errno);
    }
    if (S_ISLNK(st.st_mode)) return Error::make(part + ": a symbolic link; refusing to follow it");
    if (end != std::string::npos && !S_ISDIR(st.st_mode)) return Error::make(part + ": not a folder");
    if (end == std::string::npos && !S_ISREG(st.st_mode)) return Error::make(part + ": not a regular file");
  }
  return {};
}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

Error ExclusiveLock::TryTake(const std::string& path, bool& busy) {
  busy = false;
  // Read-only: flock needs no write access, so a lock file that another
  // engineer left behind (theirs, not group-writable) never stands in the way
  // of anyone who may write the root. Its mode comes from the umask.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return SystemFailure("open the lock file", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    // A lock held elsewhere is not an error: the caller must look at busy too, since an empty
    // Error alone does not mean that the lock was taken.
    if (code == EWOULDBLOCK) {
      busy = true;
      return {};
    }
    return SystemFailure("lock", path, code);
  }
  // Use one object for one lock: a second success would overwrite the descriptor that holds the
  // first.
  fd_ = fd;
  return {};
}

Error ReadWholeFile(const std::string& path, std::uint64_t limit, const std::string& tooLong, std::string& out) {
  out.clear();
  // Without waiting: a pipe or device opens at once, and is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemFailure("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return SystemFailure("stat", path, code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::make(path + ": not a regular file");
  }
  std::vector<char> chunk(65536);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return SystemFailure("read", path, code);
    }
    if (n == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
    // Counted from the bytes read, not from st_size, so a file that grows meanwhile is caught too.
    // Exactly limit bytes pass, and out overshoots by at most one chunk before the refusal.
    if (out.size() > limit) {
      ::close(fd);
      out.clear();
      return Error::make(path + ": " + tooLong);
    }
  }
  ::close(fd);
  return {};
}

Error WriteNewFile(const std::string& path, const std::string& content, unsigned mode) {
  // With O_EXCL an existing file or link fails here, before the cleanup below, so the unlink can
  // only concern a file created by this call.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SystemFailure("create", path, errno);
  // The mode asked for, whatever the process's umask.
  Error e = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? Error{} : SystemFailure("protect", path, errno);
  if (!e) e = WriteAll(fd, path, content);
  ::close(fd);
  if (e) {
    ::unlink(path.c_str());
    return e;
  }
  SyncFolder(ParentOf(path));
  return {};
}

void RemoveLeftTemporaryFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;  // no folder yet, nothing left in it
  const std::string prefix = kTemporaryPrefix;
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    // The prefix has 16 characters, so only names of 22 can match; the publish lock,
    // ".volmar-release.lock", has 20 and stays.
    if (name.size() != prefix.size() + kTemporaryRandom || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) left.push_back(name);
  }
  for (const std::string& name : left) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
  ::closedir(d);
}

void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) SyncFolder(ParentOf(path));
}

void RemoveEmptyFolder(const std::string& dir) {
  // rmdir() fails on a folder with entries, so a caller may pass one without checking whether
  // others have put files in it.
  if (::rmdir(dir.c_str()) == 0) SyncFolder(ParentOf(dir));
}

Error PlaceFile(const std::string& path, const std::string& content, bool replace) {
  const std::string dir = ParentOf(path);
  // The temporary file sits in the target's folder because rename() and link() cannot cross file
  // systems. mkstemp() overwrites the X's in place, so temp then holds the real name.
  std::string temp = dir + "/" + kTemporaryPrefix + std::string(kTemporaryRandom, 'X');
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return SystemFailure("create a temporary file in", dir, errno);
  // mkstemp() makes the file accessible to its owner only; the placed file has to be readable by
  // others.
  Error e = ::fchmod(fd, 0644) == 0 ? Error{} : SystemFailure("protect", temp, errno);
  if (!e) e = WriteAll(fd, temp, content);
  ::close(fd);
  if (!e) {
    // After link() the content has two names, and the unlink below drops the temporary one; after
    // any failure that same unlink discards the unfinished file.
    if (replace) {
      if (::rename(temp.c_str(), path.c_str()) != 0) e = SystemFailure("rename to", path, errno);
    } else if (::link(temp.c_str(), path.c_str()) != 0) {
      // link() never replaces: another file there stays as it is.
      e = SystemFailure("place", path, errno);
    }
  }
  ::unlink(temp.c_str());  // after a rename there is nothing left to remove
  if (e) return e;
  SyncFolder(dir);
  return {};
}

}  // namespace volmar::release
