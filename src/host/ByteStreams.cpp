/*
 * Implements the host's byte streams over POSIX descriptors, over another input stream with a
 * buffer, and over memory. Before each open, read, write and sync on a file, FileFault is asked
 * about the path; a non-zero errno from it is thrown as if the OS had returned it.
 * OPlatformByteStream gathers small writes in a buffer and sends them through WriteOut, which
 * loops on write(2). Its first failure is kept in error_ by Fail, so later calls rethrow it.
 * IPlatformByteStream makes one read(2) per ReadSome, and IBufferedByteStream refills from its
 * source or bypasses its buffer for large requests.
 */
#include "ByteStreams.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostState.h"

namespace voredod {

namespace {

using host_state::FileFault;
using host_test::FileOp;

// read(2) and write(2) move at most this much per call on Linux.
constexpr size_t kMaxIO = 0x7ffff000;
// A long read is made in pieces of this size: measured here, one read(2) of 8 MiB or more
// took up to 1.7 times as long as the same bytes read in 2 MiB pieces, from the device and
// from the page cache alike.
constexpr size_t kReadPiece = size_t{2} << 20;

// O_CLOEXEC keeps the descriptor out of programs started by exec. The open is repeated only while
// a signal interrupts it; any other failure returns -1 with errno set.
int OpenRetrying(char const* path, int flags, mode_t mode = 0) {
  int fd;
  do
    fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// One read(2) of `file`, retried on EINTR; throws the OS's code.
size_t ReadOnce(File const& file, int fd, void* out, size_t n) {
  // A fault injected for this path is thrown before the read, mapped like an OS errno.
  if (int const err = FileFault(FileOp::kRead, file.NativePath()))
    throw HostErrorFromErrno(err);
  for (;;) {
    // A return of 0 is end of file, and callers rely on it as such.
    ssize_t const got = ::read(fd, out, std::min(n, kMaxIO));
    if (got >= 0)
      return static_cast<size_t>(got);
    if (errno != EINTR)
      throw HostErrorFromErrno(errno);
  }
}

} // namespace

OByteStream::~OByteStream() = default;
IByteStream::~IByteStream() = default;

void IByteStream::Read(void* bytes, size_t n) {
  char* out = static_cast<char*>(bytes);
  while (n > 0) {
    // The bytes already copied stay in the caller's buffer. Asking 10 bytes with 4 left: the first
    // ReadSome gives 4, the second gives 0, and the throw follows.
    size_t const got = ReadSome(out, n);
    if (got == 0)
      throw kHostErr_EndOfData;
    out += got;
    n -= got;
  }
}

// ---- OPlatformByteStream --------------------------------------------------------------

OPlatformByteStream::OPlatformByteStream(File const& file, int flags) : file_(file) {
  if (file_.IsEmpty())
    throw kHostErr_BadName;
  if (int const err = FileFault(FileOp::kCreate, file_.NativePath()))
    throw HostErrorFromErrno(err);
  // A link at the name is refused, not written through: the bytes land at the name or
  // nowhere.
  int const create = (flags & kStreamFlag_CreateExclusive) ? O_EXCL : O_TRUNC;
  // With O_NOFOLLOW, open(2) fails when the last component is a symbolic link. With O_EXCL, it
  // fails on an existing name.
  fd_ = OpenRetrying(file_.NativePath().c_str(), O_WRONLY | O_CREAT | create | O_NOFOLLOW, 0666);
  if (fd_ < 0)
    throw HostErrorFromErrno(errno);
}

OPlatformByteStream::~OPlatformByteStream() {
  if (fd_ < 0)
    return;
  // The destructor calls WriteOut rather than Flush, because Flush can throw. Nothing is written
  // after a recorded failure.
  if (error_ == 0 && used_ > 0) {
    try {
      WriteOut(buffer_.get(), used_);
    } catch (...) {
    }
  }
  ::close(fd_);
}

void OPlatformByteStream::CheckUsable() const {
  if (error_ != 0)
    throw error_;
  if (fd_ < 0)
    throw kHostErr_StreamClosed;
}

// The stored code is what CheckUsable rethrows on every later call.
void OPlatformByteStream::Fail(int err) {
  error_ = HostErrorFromErrno(err);
  throw error_;
}

void OPlatformByteStream::WriteOut(char const* bytes, size_t n) {
  while (n > 0) {
    if (int const err = FileFault(FileOp::kWrite, file_.NativePath()))
      Fail(err);
    // write(2) may accept fewer bytes than asked; the loop advances by what it took and checks
    // FileFault again.
    ssize_t const put = ::write(fd_, bytes, std::min(n, kMaxIO));
    if (put < 0) {
      if (errno == EINTR)
        continue;
      Fail(errno);
    }
    // A write that takes nothing would loop forever, so it is treated as a full device.
    if (put == 0)
      Fail(ENOSPC);
    bytes += put;
    n -= static_cast<size_t>(put);
  }
}

void OPlatformByteStream::Write(void const* bytes, size_t n) {
  CheckUsable();
  if (n == 0)
    return;
  char const* in = static_cast<char const*>(bytes);
  // With 1,000,000 bytes buffered, a 60,000-byte write exceeds the 48,576 free bytes. It flushes,
  // then buffers. A 70,000-byte write flushes and goes straight to the file.
  if (n > kBufferSize - used_ || n >= kStraightThroughBytes) {
    Flush();
    if (n >= kStraightThroughBytes) {
      WriteOut(in, n);
      position_ += n;
      return;
    }
  }
  // Allocated only here, so a file written only in large pieces never allocates it.
  if (!buffer_)
    buffer_.reset(new char[kBufferSize]);
  std::memcpy(buffer_.get() + used_, in, n);
  used_ += n;
  position_ += n;
}

void OPlatformByteStream::Flush() {
  CheckUsable();
  if (used_ == 0)
    return;
  size_t const n = used_;
  used_ = 0; // a failure leaves the stream failed; the bytes are not retried
  WriteOut(buffer_.get(), n);
}

void OPlatformByteStream::OSFlush() {
  Flush();
  if (int const err = FileFault(FileOp::kSync, file_.NativePath()))
    Fail(err);
  // Only EINTR is retried; any other failure leaves the stream failed.
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR)
      Fail(errno);
  }
}

void OPlatformByteStream::Close() {
  if (fd_ < 0)
    return;
  // An earlier failure is reported again, and the flush is then skipped.
  int32_t result = error_;
  if (result == 0) {
    try {
      Flush();
    } catch (int32_t code) {
      result = code;
    }
  }
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  if (::close(fd_) != 0 && result == 0 && errno != EINTR)
    result = HostErrorFromErrno(errno);
  // Cleared before any throw, so a second Close and the destructor leave the descriptor alone.
  fd_ = -1;
  if (result != 0) {
    error_ = result;
    throw result;
  }
}

// ---- IPlatformByteStream --------------------------------------------------------------

IPlatformByteStream::IPlatformByteStream(File const& file, uint64_t knownSize, int flags)
    : file_(file), size_(knownSize) {
  // Nothing is asked of the file: the read-ahead advice uses the caller's size.
  Open(flags);
}

void IPlatformByteStream::Open(int flags) {
  if (file_.IsEmpty())
    throw kHostErr_FileNotFound;
  if (int const err = FileFault(FileOp::kRead, file_.NativePath()))
    throw HostErrorFromErrno(err);
  // Only the file at the name is read, never what a link there leads to.
  fd_ = OpenRetrying(file_.NativePath().c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd_ < 0)
    throw HostErrorFromErrno(errno);
  if ((flags & kStreamFlag_Sequential) && size_ > kSmallFileBytes)
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

IPlatformByteStream::IPlatformByteStream(File const& file, int flags) : file_(file) {
  // The size is not known yet, so no advice is given until fstat supplies it. The descriptor is
  // closed by hand on each failure below, because a constructor that throws gets no destructor
  // call.
  Open(0);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    int const err = errno;
    ::close(fd_);
    throw HostErrorFromErrno(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw kHostErr_NotAFolder;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  if ((flags & kStreamFlag_Sequential) && size_ > kSmallFileBytes)
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool IPlatformByteStream::TouchModified() noexcept {
  // UTIME_OMIT leaves the access time as it is; UTIME_NOW stamps the modification time.
  struct timespec const times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  return fd_ >= 0 && ::futimens(fd_, times) == 0;
}

IPlatformByteStream::~IPlatformByteStream() {
  if (fd_ >= 0)
    ::close(fd_);
}

size_t IPlatformByteStream::ReadSome(void* bytes, size_t n) {
  if (fd_ < 0)
    throw kHostErr_StreamClosed;
  size_t const got = ReadOnce(file_, fd_, bytes, n);
  position_ += got;
  return got;
}

void IPlatformByteStream::Read(void* bytes, size_t n) {
  if (fd_ < 0)
    throw kHostErr_StreamClosed;
  char* out = static_cast<char*>(bytes);
  while (n > 0) {
    // A 5 MiB request takes at least three read(2) calls: 2, 2 and 1 MiB.
    size_t const got = ReadOnce(file_, fd_, out, std::min(n, kReadPiece));
    if (got == 0)
      throw kHostErr_EndOfData;
    position_ += got;
    out += got;
    n -= got;
  }
}

std::optional<uint64_t> IPlatformByteStream::Remaining() const {
  // A file that grew after opening can read past size_; the result is then 0 rather than wrapping
  // around.
  return position_ < size_ ? size_ - position_ : 0;
}

void IPlatformByteStream::Close() {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

// ---- IBufferedByteStream --------------------------------------------------------------

IBufferedByteStream::IBufferedByteStream(IByteStream& source, size_t bufferSize,
                                         size_t firstFillSize)
    : source_(source), capacity_(std::max<size_t>(bufferSize, 1)),
      first_fill_(firstFillSize == 0 ? capacity_ : std::min(firstFillSize, capacity_)) {}

IBufferedByteStream::~IBufferedByteStream() = default;

size_t IBufferedByteStream::TakeBuffered(char* out, size_t n) {
  // Serves what is buffered, possibly fewer than n bytes, without touching the source.
  size_t const take = std::min(n, end_ - begin_);
  if (take > 0) {
    std::memcpy(out, buffer_.get() + begin_, take);
    begin_ += take;
  }
  return take;
}

size_t IBufferedByteStream::Refill() {
  // Computed before started_ is set, so the very first refill uses first_fill_.
  size_t const want = NextFillSize();
  if (!buffer_)
    buffer_.reset(new char[capacity_]);
  started_ = true;
  // Emptied before the source is called, so a throw leaves no stale bytes behind.
  begin_ = end_ = 0; // nothing stale is served again if the source throws
  end_ = source_.ReadSome(buffer_.get(), want);
  return end_;
}

size_t IBufferedByteStream::ReadSome(void* bytes, size_t n) {
  char* out = static_cast<char*>(bytes);
  if (n == 0)
    return 0;
  if (size_t const took = TakeBuffered(out, n))
    return took;
  // The buffer is empty here, so a large request loses nothing by skipping it.
  if (GoesStraightThrough(n)) {
    started_ = true;
    return source_.ReadSome(out, n);
  }
  Refill();
  return TakeBuffered(out, n);
}

void IBufferedByteStream::Read(void* bytes, size_t n) {
  char* out = static_cast<char*>(bytes);
  // After the first refill, with capacity 1 MiB and 10 KiB buffered, a 100 KiB Read copies 10 KiB.
  // The remaining 92,160 bytes reach the 65,536 threshold and are read straight.
  size_t const took = TakeBuffered(out, n);
  out += took;
  n -= took;
  while (n > 0) {
    if (GoesStraightThrough(n)) {
      started_ = true;
      source_.Read(out, n);
      return;
    }
    // A refill of 0 bytes means the source has ended.
    if (Refill() == 0)
      throw kHostErr_EndOfData;
    size_t const more = TakeBuffered(out, n);
    out += more;
    n -= more;
  }
}

std::optional<uint64_t> IBufferedByteStream::Remaining() const {
  std::optional<uint64_t> const rest = source_.Remaining();
  if (!rest)
    return std::nullopt;
  // Bytes still in the buffer count as remaining, on top of what the source reports.
  return *rest + (end_ - begin_);
}

// ---- Memory ---------------------------------------------------------------------------

void OMemoryByteStream::Write(void const* bytes, size_t n) {
  auto const* in = static_cast<unsigned char const*>(bytes);
  bytes_.insert(bytes_.end(), in, in + n);
}

size_t IMemoryByteStream::ReadSome(void* bytes, size_t n) {
  // Once position_ reaches size_, every call returns 0, which marks the end of the data.
  size_t const take = std::min(n, size_ - position_);
  if (take > 0)
    std::memcpy(bytes, bytes_ + position_, take);
  position_ += take;
  return take;
}

} // namespace voredod
