#include "Files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "HostState.h"
#include "Strings.h"

namespace voredod {

int32_t HostErrorFromErrno(int err) {
  switch (err) {
  case ENOENT:
    return kHostErr_FileNotFound;
  case EEXIST:
  case ENOTEMPTY: // a rename onto a folder that holds something
    return kHostErr_FileExists;
  case EACCES:
  case EPERM:
  case EROFS:
    return kHostErr_AccessDenied;
  case ENOSPC:
  case EDQUOT:
    return kHostErr_DiskFull;
  case ENOTDIR:
  case EISDIR:
    return kHostErr_NotAFolder;
  case ENAMETOOLONG:
    return kHostErr_NameTooLong;
  default:
    return kHostErr_IO;
  }
}

namespace {

using host_state::FileFault;
using host_test::FileOp;

[[noreturn]] void ThrowErrno(int err) {
  throw HostErrorFromErrno(err);
}

// fsync of a folder, so that the names made, renamed or removed in it survive a power cut.
// A file system that cannot sync a folder (EINVAL) has nothing to make durable this way.
// Returns 0 or the errno.
int SyncFolder(std::string const& path) {
  if (int const err = FileFault(FileOp::kSync, path))
    return err;
  int fd;
  do
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return errno;
  int err = 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      err = errno == EINVAL ? 0 : errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

// mkdir, then the sync of the parent that makes the new folder's name durable.
int MakeFolder(std::string const& path, std::string const& parent) {
  if (int const err = FileFault(FileOp::kCreate, path))
    return err;
  if (::mkdir(path.c_str(), 0777) != 0)
    return errno;
  return SyncFolder(parent);
}

std::string CurrentFolder() {
  std::string buf(256, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE)
      ThrowErrno(errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// Absolute, without ".", "..", empty components or a trailing "/". Purely textual: links
// are not resolved, so "a/link/.." is "a" whatever the link points to.
std::string Normalise(std::string const& path) {
  if (path.empty())
    return {};
  // The OS would read a NUL as the end of the path and act on a different file.
  if (path.find('\0') != std::string::npos)
    throw kHostErr_BadName;
  std::string const full = path[0] == '/' ? path : CurrentFolder() + "/" + path;
  std::string out;
  out.reserve(full.size());
  size_t i = 0;
  while (i < full.size()) {
    size_t const end = std::min(full.find('/', i), full.size());
    size_t const len = end - i;
    if (len == 0 || (len == 1 && full[i] == '.')) {
      // skip
    } else if (len == 2 && full[i] == '.' && full[i + 1] == '.') {
      out.resize(out.empty() ? 0 : out.rfind('/'));
    } else {
      out.push_back('/');
      out.append(full, i, len);
    }
    i = end + 1;
  }
  return out.empty() ? std::string("/") : out;
}

std::string Join(std::string const& parent, std::u16string const& child) {
  std::string const c = UTF16to8(child);
  if (parent.empty())
    return Normalise(c);
  return Normalise(parent + "/" + c);
}

// The last component of a normalised path; "" for "/".
std::string LastComponent(std::string const& path) {
  if (path.size() <= 1)
    return {};
  return path.substr(path.rfind('/') + 1);
}

std::string ParentPath(std::string const& path) {
  if (path.size() <= 1)
    return path;
  size_t const slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool IsSingleName(std::string const& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

FileTime ToFileTime(int64_t sec, uint32_t nsec) {
  using std::chrono::duration_cast;
  return FileTime(duration_cast<FileTime::duration>(std::chrono::seconds(sec) +
                                                    std::chrono::nanoseconds(nsec)));
}

// One statx; false with errno set when it fails. Kernels without statx get fstatat and
// the modification time as creation time.
bool StatAt(int dirfd, char const* path, int flags, FileStat& out) {
  struct statx sx;
  unsigned const mask = STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  if (::statx(dirfd, path, flags, mask, &sx) == 0) {
    out.size = sx.stx_size;
    out.modified = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    out.changed = ToFileTime(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    bool const hasBirth =
        (sx.stx_mask & STATX_BTIME) != 0 && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0);
    out.created = hasBirth ? ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : out.modified;
    return true;
  }
  if (errno != ENOSYS)
    return false;
  struct stat st;
  if (::fstatat(dirfd, path, &st, flags) != 0)
    return false;
  out.size = static_cast<uint64_t>(st.st_size);
  out.modified = ToFileTime(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
  out.changed = ToFileTime(st.st_ctim.tv_sec, static_cast<uint32_t>(st.st_ctim.tv_nsec));
  out.created = out.modified;
  return true;
}

enum class Kind { kFolder, kFile, kOther, kGone };

// The entry's kind without following a link, from d_type where the file system fills it.
Kind KindOf(int dirfd, dirent const* e) {
  unsigned char type = e->d_type;
  if (type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return Kind::kGone;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
  }
  return type == DT_DIR ? Kind::kFolder : type == DT_REG ? Kind::kFile : Kind::kOther;
}

bool IsDotOrDotDot(char const* n) {
  return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
}

int OpenFolderNoFollow(int dirfd, char const* path) {
  int fd;
  do
    fd = ::openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// unlinkat, or the failure a test set for the path parent/name.
int UnlinkAt(int dirfd, std::string const& parent, char const* name, int flags) {
  if (int const err = FileFault(FileOp::kRemove, parent, name))
    return err;
  if (::unlinkat(dirfd, name, flags) != 0 && errno != ENOENT)
    return errno;
  return 0;
}

// Removes `name` inside dirfd (the folder `parent`), whatever it is, never following a link.
// Returns the first errno that stopped something from going (0: all gone). ENOENT counts as
// gone.
int RemoveTree(int dirfd, std::string const& parent, char const* name) {
  int const fd = OpenFolderNoFollow(dirfd, name);
  if (fd < 0) {
    if (errno == ENOENT)
      return 0;
    if (errno != ENOTDIR && errno != ELOOP)
      return errno;
    // A file or a link: remove the entry itself.
    return UnlinkAt(dirfd, parent, name, 0);
  }
  std::string const path = parent + "/" + name;
  DIR* const d = ::fdopendir(fd);
  if (!d) {
    int const err = errno;
    ::close(fd);
    return err;
  }
  int first = 0;
  for (;;) {
    errno = 0;
    dirent const* const e = ::readdir(d);
    if (!e) {
      if (errno != 0 && first == 0)
        first = errno;
      break;
    }
    if (IsDotOrDotDot(e->d_name))
      continue;
    int err = 0;
    switch (KindOf(fd, e)) {
    case Kind::kGone:
      break;
    case Kind::kFolder:
      err = RemoveTree(fd, path, e->d_name);
      break;
    default:
      err = UnlinkAt(fd, path, e->d_name, 0);
    }
    if (first == 0)
      first = err;
  }
  ::closedir(d);
  int const err = UnlinkAt(dirfd, parent, name, AT_REMOVEDIR);
  return first != 0 ? first : err;
}

} // namespace

// ---- Dir ------------------------------------------------------------------------------

Dir::Dir(std::u16string const& path) : path_(Normalise(UTF16to8(path))) {}

Dir::Dir(Dir const& parent, std::u16string const& childName)
    : path_(Join(parent.path_, childName)) {}

bool Dir::Exists() const {
  struct stat st;
  return !path_.empty() && ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Dir::IsLink() const {
  struct stat st;
  return !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void Dir::Create() const {
  if (path_.empty())
    throw kHostErr_BadName;
  std::string const parent = ParentPath(path_);
  int err = MakeFolder(path_, parent);
  if (err == 0)
    return;
  if (err == ENOENT) {
    GetParent().Create();
    err = MakeFolder(path_, parent);
    if (err == 0)
      return;
  }
  if (err == EEXIST) {
    // Made meanwhile by someone else, or there already; it must be a folder.
    if (Exists())
      return;
    throw kHostErr_NotAFolder;
  }
  ThrowErrno(err);
}

void Dir::Delete() const {
  if (path_.empty() || path_ == "/")
    throw kHostErr_BadName;
  // Only the folder itself is checked here: a file at the path is not this Dir's to
  // delete. Below it, RemoveTree re-checks every entry as it opens it.
  struct stat st;
  if (::lstat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return;
    ThrowErrno(errno);
  }
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
    throw kHostErr_NotAFolder;
  // The walk opens the folder itself without following a link: a Dir that is a link loses
  // only the link.
  size_t const slash = path_.rfind('/');
  std::string const parent = slash == 0 ? std::string("/") : path_.substr(0, slash);
  int const dirfd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0)
    ThrowErrno(errno);
  int const err = RemoveTree(dirfd, slash == 0 ? std::string() : parent, path_.c_str() + slash + 1);
  ::close(dirfd);
  if (err)
    ThrowErrno(err);
}

void Dir::Sync() const {
  if (path_.empty())
    throw kHostErr_BadName;
  if (int const err = SyncFolder(path_))
    ThrowErrno(err);
}

std::u16string Dir::FullPath() const {
  return UTF8to16(path_);
}

std::u16string Dir::GetName() const {
  return UTF8to16(LastComponent(path_));
}

Dir Dir::GetParent() const {
  return Dir(Native{}, ParentPath(path_));
}

std::vector<Dir> Dir::Subdirs() const {
  std::vector<Dir> out;
  if (path_.empty())
    return out;
  if (int const err = FileFault(FileOp::kList, path_))
    ThrowErrno(err);
  int const fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return out;
    ThrowErrno(errno);
  }
  DIR* const d = ::fdopendir(fd);
  if (!d) {
    int const err = errno;
    ::close(fd);
    ThrowErrno(err);
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent const* const e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    if (!IsDotOrDotDot(e->d_name) && KindOf(fd, e) == Kind::kFolder)
      names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (err)
    ThrowErrno(err);
  std::sort(names.begin(), names.end());
  out.reserve(names.size());
  std::string const prefix = path_ == "/" ? std::string() : path_;
  for (auto const& n : names)
    out.push_back(Dir(Native{}, prefix + "/" + n));
  return out;
}

Dir::SubdirIterator Dir::BeginSubdirs() const {
  return SubdirIterator(std::make_shared<std::vector<Dir> const>(Subdirs()));
}

Dir::SubdirIterator Dir::EndSubdirs() const {
  return SubdirIterator();
}

// ---- File -----------------------------------------------------------------------------

File::File(Dir const& dir, std::u16string const& name) : path_(Join(dir.path_, name)) {}

File::File(std::u16string const& fullPath) : path_(Normalise(UTF16to8(fullPath))) {}

bool File::Exists() const {
  struct stat st;
  return !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool File::IsLink() const {
  struct stat st;
  return !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

FileStat File::Stat() const {
  if (path_.empty())
    throw kHostErr_FileNotFound;
  FileStat out;
  if (!StatAt(AT_FDCWD, path_.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, out))
    ThrowErrno(errno);
  return out;
}

std::u16string File::GetName() const {
  return UTF8to16(LastComponent(path_));
}

std::u16string File::GetExtension(bool withDot) const {
  // Called for every file of a folder scan: look at the path in place, convert only the
  // extension.
  size_t const nameStart = path_.rfind('/') + 1; // 0 also when there is no "/"
  size_t const dot = path_.rfind('.');
  if (dot == std::string::npos || dot <= nameStart)
    return {};
  return UTF8to16(path_.substr(withDot ? dot : dot + 1));
}

Dir File::GetDir() const {
  return Dir(Dir::Native{}, path_.empty() ? path_ : ParentPath(path_));
}

std::u16string File::FullPath() const {
  return UTF8to16(path_);
}

void File::Create(bool exclusive) const {
  if (path_.empty())
    throw kHostErr_BadName;
  if (int const err = FileFault(FileOp::kCreate, path_))
    ThrowErrno(err);
  int const flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0);
  int fd;
  do
    fd = ::open(path_.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    ThrowErrno(errno);
  ::close(fd);
}

bool File::Delete() const noexcept {
  if (path_.empty())
    return true;
  if (int const err = FileFault(FileOp::kRemove, path_)) {
    errno = err;
    return false;
  }
  return ::unlink(path_.c_str()) == 0 || errno == ENOENT;
}

void File::Rename(std::u16string const& newName, bool replaceExisting) {
  std::string const name = UTF16to8(newName);
  if (path_.empty() || !IsSingleName(name))
    throw kHostErr_BadName;
  std::string const parent = ParentPath(path_);
  std::string target = (parent == "/" ? std::string() : parent) + "/" + name;
  if (int const err = FileFault(FileOp::kRename, path_))
    ThrowErrno(err);
  unsigned const flags = replaceExisting ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    int err = errno;
    if (err == EINVAL && !replaceExisting) {
      // The file system cannot refuse to replace in a rename; a hard link can: it fails
      // on an existing name, and dropping the old name afterwards completes the move.
      if (::link(path_.c_str(), target.c_str()) != 0)
        ThrowErrno(errno);
      ::unlink(path_.c_str());
    } else {
      ThrowErrno(err);
    }
  }
  path_ = std::move(target);
}

// ---- RecursiveFileIterator ------------------------------------------------------------

struct RecursiveFileIterator::Level {
  std::string path;
  DIR* dir = nullptr;
  ~Level() {
    if (dir)
      ::closedir(dir);
  }
};

RecursiveFileIterator::RecursiveFileIterator(Dir const& root) {
  if (int const err = root.path_.empty() ? 0 : FileFault(FileOp::kList, root.path_))
    ThrowErrno(err);
  int const fd =
      root.path_.empty() ? -1 : ::open(root.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (root.path_.empty() || errno == ENOENT || errno == ENOTDIR) {
      done_ = true;
      return;
    }
    ThrowErrno(errno);
  }
  Push(root.path_ == "/" ? std::string() : root.path_, fd);
  if (stack_.empty())
    ThrowErrno(errno);
  Advance();
}

RecursiveFileIterator::~RecursiveFileIterator() = default;

void RecursiveFileIterator::Push(std::string path, int fd) {
  DIR* const d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  auto level = std::make_unique<Level>();
  level->path = std::move(path);
  level->dir = d;
  stack_.push_back(std::move(level));
}

void RecursiveFileIterator::Next() {
  if (!done_)
    Advance();
}

void RecursiveFileIterator::Advance() {
  statted_ = false;
  while (!stack_.empty()) {
    Level& top = *stack_.back();
    errno = 0;
    dirent const* const e = ::readdir(top.dir);
    if (!e) {
      // The end of this folder; an error while reading it ends it too (its remaining
      // entries are not reachable), and the walk goes on in the folder above.
      if (errno != 0)
        ++skipped_;
      stack_.pop_back();
      continue;
    }
    if (IsDotOrDotDot(e->d_name))
      continue;
    int const fd = ::dirfd(top.dir);
    switch (KindOf(fd, e)) {
    case Kind::kFile:
      file_.path_.reserve(top.path.size() + 1 + std::strlen(e->d_name));
      file_.path_.assign(top.path).append(1, '/').append(e->d_name);
      name_ = file_.path_.c_str() + top.path.size() + 1;
      return;
    case Kind::kFolder: {
      if (FileFault(FileOp::kList, top.path, e->d_name)) {
        ++skipped_;
        continue;
      }
      int const child = OpenFolderNoFollow(fd, e->d_name);
      if (child < 0) {
        // Gone since it was listed, replaced by a link (ELOOP), or not readable.
        if (errno != ENOENT)
          ++skipped_;
        continue;
      }
      size_t const before = stack_.size();
      Push(top.path + "/" + e->d_name, child);
      if (stack_.size() == before)
        ++skipped_;
      continue;
    }
    default:
      continue;
    }
  }
  done_ = true;
  file_ = File();
  name_ = nullptr;
}

FileStat const& RecursiveFileIterator::Stat() {
  if (done_)
    throw kHostErr_FileNotFound;
  if (!statted_) {
    if (!StatAt(::dirfd(stack_.back()->dir), name_, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                stat_))
      ThrowErrno(errno);
    statted_ = true;
  }
  return stat_;
}

// ---- FileUtils ------------------------------------------------------------------------

uint64_t FileUtils::GetVolumeFreeSpace(std::u16string const& path) {
  if (auto const forced = host_state::VolumeFreeSpaceOverride())
    return *forced;
  std::string p = Normalise(UTF16to8(path));
  if (p.empty())
    throw kHostErr_BadName;
  for (;;) {
    struct statvfs vs;
    if (::statvfs(p.c_str(), &vs) == 0)
      return static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
    if ((errno != ENOENT && errno != ENOTDIR) || p == "/")
      ThrowErrno(errno);
    p = ParentPath(p);
  }
}

bool FileUtils::EnsureDirectoryExists(std::u16string const& path) noexcept {
  try {
    Dir const dir(path);
    dir.Create();
    return dir.Exists();
  } catch (...) {
    return false;
  }
}

bool FileUtils::UpdateFileModifiedTime(std::u16string const& path) noexcept {
  try {
    std::string const p = Normalise(UTF16to8(path));
    struct timespec const times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    // A link is not followed: its target, wherever it is, keeps its time.
    return !p.empty() && ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  } catch (...) {
    return false;
  }
}

std::u16string FileUtils::ReplaceIllegalFileNameCharacters(std::u16string const& name,
                                                           char16_t replacement) {
  std::u16string out = name;
  for (size_t i = 0; i < out.size(); ++i) {
    char16_t const c = out[i];
    bool const high = c >= 0xD800 && c < 0xDC00;
    bool const low = c >= 0xDC00 && c < 0xE000;
    if (high && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] < 0xE000) {
      ++i; // a well-formed pair
      continue;
    }
    if (c == u'\0' || c == u'/' || c == u':' || high || low)
      out[i] = replacement;
  }
  return out;
}

} // namespace voredod
