// Files and folders of the host: Dir, File, RecursiveFileIterator and FileUtils.
//
// Paths are UTF-16 at the interface and UTF-8 on disk; a Dir or File keeps its path in
// the on-disk (UTF-8) form, so a name that is not valid UTF-8, met while listing a folder,
// still denotes its file exactly. Paths are made absolute (against the current folder) and
// normalised lexically when a Dir or File is built: "." and ".." components, repeated and
// trailing "/" are removed, symbolic links are not resolved. Equality compares these
// normalised paths. A path containing U+0000 is refused with kHostErr_BadName (the OS
// would read it as a shorter path).
//
// Symbolic links: Dir::Delete, Dir::Subdirs and RecursiveFileIterator never follow a link
// found inside the folder they work on. A link is listed by none of them and is removed by
// Delete as a link, so nothing outside the folder is ever listed or deleted. The folder a
// Dir names may itself be reached through links in its path. A File never follows a link
// at its own name: Exists, Stat, Create, output and input streams and the modification time
// see or refuse the link itself (a link where a file is expected is a stranger, to be
// removed, never a way to its target).
//
// Durability: a folder that Dir::Create makes is synced into its parent; Dir::Sync makes
// the names renamed or made inside a folder durable (after File::Rename).
//
// A test can make any of these operations fail as the OS would (host_test::FailFileOps).
//
// Failures are thrown as int32_t codes (the kHostErr_ constants below) unless a function
// says otherwise. Dir and File are values: copying one copies a path, nothing is opened.
// They hold no state shared between threads; the file system is the only shared thing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "HostExport.h"

namespace voredod {

// ---- Error codes ----------------------------------------------------------------------
constexpr int32_t kHostErr_FileNotFound = -1201; // no such file or folder (ENOENT)
constexpr int32_t kHostErr_FileExists = -1202;   // the name is taken (EEXIST, ENOTEMPTY)
constexpr int32_t kHostErr_AccessDenied = -1203; // EACCES, EPERM, EROFS
constexpr int32_t kHostErr_DiskFull = -1204;     // ENOSPC, EDQUOT
constexpr int32_t kHostErr_NotAFolder = -1205;   // a path component is a file, or vice versa
constexpr int32_t kHostErr_NameTooLong = -1206;  // ENAMETOOLONG
constexpr int32_t kHostErr_BadName = -1207;      // empty, ".", "..", or a "/" in a single name
constexpr int32_t kHostErr_IO = -1208;           // any other failure of the OS
constexpr int32_t kHostErr_EndOfData = -1209;    // a stream ended before the bytes asked for
constexpr int32_t kHostErr_StreamClosed = -1210; // a stream used after Close

// The host code for an errno value (one of the above; kHostErr_IO when none fits).
MCHOST_API int32_t HostErrorFromErrno(int err);

// Time stamps of files. On this host system_clock counts from the Unix epoch.
using FileTime = std::chrono::system_clock::time_point;

// What one statx call tells about a file.
struct FileStat {
  uint64_t size = 0; // bytes
  FileTime created;  // birth time; the modification time where the file system has none
  FileTime modified; // the last write
  FileTime changed;  // status change: set by a write, a rename, new time stamps
};

class File;

// ---- Dir ------------------------------------------------------------------------------
// A folder, named by its path; it need not exist. A default-constructed Dir is empty: its
// FullPath is "", it never exists and cannot be created.
class MCHOST_API Dir {
public:
  Dir() = default;
  // The folder at `path` (normalised; made absolute against the working folder).
  explicit Dir(std::u16string const& path);
  // The child is appended to the parent's path and the result normalised; it is normally a
  // single name, but a relative path is accepted.
  Dir(Dir const& parent, std::u16string const& childName);

  // True when the path names a folder (following links in the path, the last one too).
  bool Exists() const;
  // True when the path's last component is itself a symbolic link, wherever it leads.
  bool IsLink() const;
  // Creates the folder and every missing folder above it; an existing folder is success.
  // Each folder made is synced into its parent, so that it is still there after a power
  // cut. Throws kHostErr_NotAFolder when the path or a parent exists as something else, and
  // the OS's code otherwise.
  void Create() const;
  // fsync of the folder: the names made, renamed or removed in it so far survive a power
  // cut. A file system that cannot sync folders is taken as having nothing to sync. Throws
  // the OS's code.
  void Sync() const;
  // Deletes the folder with everything in it, never following a symbolic link: a link
  // inside (to a folder or a file) is removed as a link, and a Dir that is itself a link
  // loses the link only. A folder that does not exist, or entries that vanish meanwhile,
  // are not failures. Everything that can be deleted is; then the first failure is thrown.
  // Throws kHostErr_NotAFolder when the path names a file (which is left alone), and
  // kHostErr_BadName for an empty Dir and for "/".
  void Delete() const;

  std::u16string FullPath() const;               // no trailing "/" except for the root "/"
  std::u16string GetName() const;                // the last component; "" for "/" and the empty Dir
  Dir GetParent() const;                         // "/" is its own parent
  bool IsEmpty() const { return path_.empty(); } // a default-constructed Dir

  // The immediate subfolders, sorted by name (byte order of the UTF-8 names). Symbolic
  // links are left out, also links to folders. A folder that does not exist has none;
  // other failures to read the folder are thrown.
  std::vector<Dir> Subdirs() const;
  // The same list walked with an iterator pair: BeginSubdirs takes one snapshot, so the
  // walk is unaffected by folders that come or go meanwhile.
  class SubdirIterator;
  SubdirIterator BeginSubdirs() const;
  SubdirIterator EndSubdirs() const;

  bool operator==(Dir const& o) const { return path_ == o.path_; }
  bool operator!=(Dir const& o) const { return path_ != o.path_; }

  // The path in the form handed to the OS.
  std::string const& NativePath() const { return path_; }

private:
  friend class File;
  friend class RecursiveFileIterator;
  struct Native {};
  Dir(Native, std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Walks a snapshot of a folder's subfolders (Dir::BeginSubdirs, Dir::EndSubdirs).
class MCHOST_API Dir::SubdirIterator {
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Dir;
  using difference_type = std::ptrdiff_t;
  using pointer = Dir const*;
  using reference = Dir const&;

  SubdirIterator() = default;
  Dir const& operator*() const { return (*list_)[index_]; }
  Dir const* operator->() const { return &(*list_)[index_]; }
  SubdirIterator& operator++() {
    ++index_;
    return *this;
  }
  SubdirIterator operator++(int) {
    SubdirIterator before = *this;
    ++index_;
    return before;
  }
  // Any iterator past its last folder equals the end iterator.
  bool operator==(SubdirIterator const& o) const {
    return AtEnd() && o.AtEnd() ? true : list_ == o.list_ && index_ == o.index_;
  }
  bool operator!=(SubdirIterator const& o) const { return !(*this == o); }

private:
  friend class Dir;
  explicit SubdirIterator(std::shared_ptr<std::vector<Dir> const> list) : list_(std::move(list)) {}
  bool AtEnd() const { return !list_ || index_ >= list_->size(); }
  std::shared_ptr<std::vector<Dir> const> list_;
  size_t index_ = 0;
};

// ---- File -----------------------------------------------------------------------------
// A file, named by its folder and name; it need not exist. A default-constructed File is
// empty (FullPath ""), which is how "no file" is told apart from a file.
class MCHOST_API File {
public:
  File() = default;
  // The file `name` in `dir`.
  File(Dir const& dir, std::u16string const& name);
  // The file at `fullPath`.
  explicit File(std::u16string const& fullPath);

  // True when something other than a folder exists at the path. A symbolic link at the
  // path is not followed: it exists (also when it leads nowhere or to a folder).
  bool Exists() const;
  // True when the path's last component is a symbolic link.
  bool IsLink() const;
  // One statx of the path itself (a link is not followed: its own size): size, creation
  // and modification time. Throws the OS's code (kHostErr_FileNotFound when the file is
  // gone).
  FileStat Stat() const;
  uint64_t Size() const { return Stat().size; } // Stat().size
  // The birth time (statx); the modification time where the file system records no birth
  // time or records 0. Kernel file times come from a coarse clock: a file made just after
  // a precise clock reading can carry a time a few milliseconds before it.
  FileTime Created() const { return Stat().created; }
  FileTime Modified() const { return Stat().modified; } // the time of the last write

  std::u16string GetName() const; // the name, without the folder
  // The last "." and what follows it in the name ("" when there is no "."; a name's leading
  // "." does not start an extension, so ".profile" has none). withDot false drops the ".".
  std::u16string GetExtension(bool withDot = true) const;
  Dir GetDir() const;                            // the folder the file is in
  std::u16string FullPath() const;               // the folder's path, "/" and the name
  bool IsEmpty() const { return path_.empty(); } // a default-constructed File

  // Creates the file empty when it does not exist. exclusive: an existing file is a
  // failure (kHostErr_FileExists); otherwise an existing file is left as it is. A link at
  // the path is a failure either way (never created through).
  void Create(bool exclusive = false) const;
  // Removes the file (a symbolic link is removed as a link). Never throws: true when
  // nothing is at the path afterwards (also when nothing was there), false when the file
  // could not be removed.
  bool Delete() const noexcept;
  // Gives the file a new name in the same folder with one rename(2), so the file is
  // either under the old name or, complete, under the new one. An existing file of the
  // new name is replaced atomically when replaceExisting is true; when false, the rename
  // fails with kHostErr_FileExists and both files stay. A folder of the new name is never
  // replaced (kHostErr_NotAFolder / the OS's code). On success this File names the file
  // under its new name; on failure it is unchanged. newName must be a single name
  // (kHostErr_BadName).
  void Rename(std::u16string const& newName, bool replaceExisting = true);

  bool operator==(File const& o) const { return path_ == o.path_; }
  bool operator!=(File const& o) const { return path_ != o.path_; }

  std::string const& NativePath() const { return path_; }

private:
  friend class RecursiveFileIterator;
  struct Native {};
  File(Native, std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// ---- RecursiveFileIterator ------------------------------------------------------------
// Walks every regular file below a folder, at any depth, in no particular order:
//
//   for (RecursiveFileIterator it(dir); !it.Done(); it.Next())
//     use(it.GetFile(), it.Created());
//
// Symbolic links are never followed, neither to folders nor to files; they are not
// listed. Only the folder's own path may pass through links. Nothing is stat'ed while
// listing (the directory entry's type suffices where the file system records it); Stat,
// Created and Size make one statx per file when first asked, relative to the open folder,
// and keep the answer until Next.
//
// Entries that vanish during the walk are skipped when the walk meets them; a file that
// vanishes between being listed and being stat'ed makes Stat throw kHostErr_FileNotFound,
// which a caller that tolerates removals catches and skips. Folders below the root that
// cannot be opened (gone, no permission) are skipped and counted in SkippedFolders(). A
// root that does not exist yields an empty walk; a root that cannot be read for another
// reason throws from the constructor.
//
// Holds one open descriptor per folder level of the current position. Not thread safe;
// a walk belongs to one thread at a time.
class MCHOST_API RecursiveFileIterator {
public:
  explicit RecursiveFileIterator(Dir const& root);
  ~RecursiveFileIterator();
  RecursiveFileIterator(RecursiveFileIterator const&) = delete;
  RecursiveFileIterator& operator=(RecursiveFileIterator const&) = delete;

  bool Done() const { return done_; }
  void Next();

  // The current file. Requires: !Done().
  File const& GetFile() const { return file_; }
  FileStat const& Stat();
  FileTime Created() { return Stat().created; }
  uint64_t Size() { return Stat().size; }

  uint64_t SkippedFolders() const { return skipped_; }

private:
  struct Level;
  void Advance();
  void Push(std::string path, int fd);

  std::vector<std::unique_ptr<Level>> stack_;
  File file_;
  char const* name_ = nullptr; // the current entry's name inside the top level
  FileStat stat_;
  bool statted_ = false;
  bool done_ = false;
  uint64_t skipped_ = 0;
};

// ---- FileUtils ------------------------------------------------------------------------
// Volume and file helpers.
class MCHOST_API FileUtils {
public:
  // Bytes free for an unprivileged user (statvfs f_bavail * f_frsize) on the volume that
  // holds path. A path that does not exist yet is measured at its nearest existing parent.
  // Throws the OS's code when even that fails. A test can set the figure
  // (host_test::SetVolumeFreeSpace); then that value is returned for every path.
  static uint64_t GetVolumeFreeSpace(std::u16string const& path);
  // Creates the folder and the missing folders above it; true when it is a folder
  // afterwards. Never throws.
  static bool EnsureDirectoryExists(std::u16string const& path) noexcept;
  // Sets the file's modification time to now (access time untouched); a link at the path
  // gets the time itself, its target is left alone. Never throws: false when the time could
  // not be set.
  static bool UpdateFileModifiedTime(std::u16string const& path) noexcept;
  // Replaces each character that cannot be part of a file name on this host with
  // replacement. The set: U+0000, "/" (the separator), ":" (shown as "/" by some file
  // browsers, and refused by other systems' volumes), and unpaired UTF-16 surrogates (they
  // have no UTF-8 spelling, so the name on disk would differ from the one asked for).
  static std::u16string ReplaceIllegalFileNameCharacters(std::u16string const& name,
                                                         char16_t replacement);
};

} // namespace voredod
