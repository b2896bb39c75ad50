// Byte streams of the host. Payloads see only OByteStream and IByteStream; the platform
// streams put them on files, the buffered stream puts a buffer in front of any input, and
// the memory streams serve tests and in-memory copies.
//
// Failures are thrown as int32_t codes (Files.h): the OS's code mapped by
// HostErrorFromErrno, kHostErr_EndOfData when an input ends before the bytes asked for,
// kHostErr_StreamClosed for a stream used after Close. Destructors never throw.
//
// A stream belongs to one thread at a time; none of them locks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "Files.h"
#include "HostExport.h"

namespace voredod {

// Flags of the platform streams. Other bits are ignored.
// kStreamFlag_Sequential: the file is streamed front to back once, so an input stream asks
// the kernel for its largest read-ahead (a file no larger than the kernel's default
// read-ahead window, kSmallFileBytes, is read whole without asking). Output is always
// sequential; the flag changes nothing there.
// kStreamFlag_CreateExclusive: an output stream creates the file and fails with
// kHostErr_FileExists when the name is taken, in the one open(2) that writes it (without
// it, an existing file is truncated).
constexpr int kStreamFlag_Sequential = 1;
constexpr int kStreamFlag_CreateExclusive = 2;

// ---- Interfaces -----------------------------------------------------------------------
// The integer helpers write and read fixed-width little-endian values, so a file reads
// back the same on any host.
class MCHOST_API OByteStream {
public:
  virtual ~OByteStream();
  // All n bytes, or a thrown code (how much was written before the failure is not known).
  virtual void Write(void const* bytes, size_t n) = 0;

  // One value, little-endian and of a fixed width (a double as its 64 bits):
  void WriteUInt8(uint8_t v) { Write(&v, 1); }
  void WriteUInt16(uint16_t v) { WriteLE(v, 2); }
  void WriteUInt32(uint32_t v) { WriteLE(v, 4); }
  void WriteUInt64(uint64_t v) { WriteLE(v, 8); }
  void WriteInt32(int32_t v) { WriteLE(static_cast<uint32_t>(v), 4); }
  void WriteInt64(int64_t v) { WriteLE(static_cast<uint64_t>(v), 8); }
  void WriteDouble(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    WriteLE(bits, 8);
  }

protected:
  OByteStream() = default;
  OByteStream(OByteStream const&) = delete;
  OByteStream& operator=(OByteStream const&) = delete;

private:
  void WriteLE(uint64_t v, int width) {
    unsigned char b[8];
    for (int i = 0; i < width; ++i)
      b[i] = static_cast<unsigned char>(v >> (8 * i));
    Write(b, static_cast<size_t>(width));
  }
};

// A source of bytes; its integer helpers read what an OByteStream's helpers write.
class MCHOST_API IByteStream {
public:
  virtual ~IByteStream();
  // Up to n bytes into `bytes`; returns how many, 0 only at the end of the data. Throws
  // the OS's code on a failure.
  virtual size_t ReadSome(void* bytes, size_t n) = 0;
  // Exactly n bytes. When the data ends first, the bytes that were there are stored and
  // consumed, and kHostErr_EndOfData is thrown: a truncated file fails cleanly.
  virtual void Read(void* bytes, size_t n);
  // The bytes left before the end, when the stream knows them. A reader can check a
  // length it read from the data against it before allocating for it.
  virtual std::optional<uint64_t> Remaining() const { return std::nullopt; }

  // One value, little-endian and of a fixed width; throws kHostErr_EndOfData past the end.
  uint8_t ReadUInt8() {
    uint8_t v;
    Read(&v, 1);
    return v;
  }
  // The same for the other widths (a double as its 64 bits):
  uint16_t ReadUInt16() { return static_cast<uint16_t>(ReadLE(2)); }
  uint32_t ReadUInt32() { return static_cast<uint32_t>(ReadLE(4)); }
  uint64_t ReadUInt64() { return ReadLE(8); }
  int32_t ReadInt32() { return static_cast<int32_t>(static_cast<uint32_t>(ReadLE(4))); }
  int64_t ReadInt64() { return static_cast<int64_t>(ReadLE(8)); }
  double ReadDouble() {
    uint64_t const bits = ReadLE(8);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }

protected:
  IByteStream() = default;
  IByteStream(IByteStream const&) = delete;
  IByteStream& operator=(IByteStream const&) = delete;

private:
  uint64_t ReadLE(int width) {
    unsigned char b[8];
    Read(b, static_cast<size_t>(width));
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
      v = (v << 8) | b[i];
    return v;
  }
};

// ---- Files ----------------------------------------------------------------------------
// Writes a file with POSIX I/O. The constructor creates the file, or truncates it when it
// exists (mode 0666 less the umask), and throws the OS's code when it cannot; a symbolic
// link at the name is refused (kHostErr_IO), never written through. Small writes
// gather in a 1 MiB buffer, allocated on first use, which is written out when the next
// write does not fit. A write of at least kStraightThroughBytes goes straight from the
// caller's memory to the file (after what was buffered), so large writes cost no copy and
// a small file written in one piece never allocates the buffer.
//
// After a failed write or flush, every later Write, Flush, OSFlush and Close throws the
// same code. The destructor writes out what is buffered (dropping any failure, as it
// cannot report it) and closes the file; call Close, or OSFlush, to learn whether the data
// reached the OS.
class MCHOST_API OPlatformByteStream final : public OByteStream {
public:
  static constexpr size_t kBufferSize = size_t{1} << 20; // the write buffer's bytes
  // A write of at least this many bytes goes straight to the file (after what is buffered).
  static constexpr size_t kStraightThroughBytes = 65536;

  // Opens (creates or truncates) the file; throws the OS's code when it cannot.
  explicit OPlatformByteStream(File const& file, int flags = kStreamFlag_Sequential);
  ~OPlatformByteStream() override;

  void Write(void const* bytes, size_t n) override;
  // Hands the buffered bytes to the OS.
  void Flush();
  // Flush, then fdatasync: the data (and the size) are on the device when it returns, so
  // a file renamed afterwards is complete even after a power cut.
  void OSFlush();
  // Flush and close. Throws when bytes could not be written (now or by an earlier call)
  // or close(2) reports a failure; the file is closed either way, and a second Close does
  // nothing.
  void Close();

  uint64_t Position() const { return position_; } // bytes accepted so far
  File const& GetFile() const { return file_; }   // the file written

private:
  void CheckUsable() const;
  void WriteOut(char const* bytes, size_t n);
  [[noreturn]] void Fail(int err);

  File file_;
  int fd_ = -1;
  int32_t error_ = 0;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  uint64_t position_ = 0;
};

// Reads a file with POSIX I/O, unbuffered: every ReadSome is one read(2) (large requests
// straight into the caller's memory). The constructor opens the file and throws the OS's
// code when it cannot (kHostErr_FileNotFound for a missing file, kHostErr_IO for a
// symbolic link at the name, which is never followed). Put an IBufferedByteStream
// in front of it for small reads.
class MCHOST_API IPlatformByteStream final : public IByteStream {
public:
  // The read-ahead the kernel gives a file by default: a file this small is read whole
  // by its first read(2) whatever it is told, so it is told nothing.
  static constexpr uint64_t kSmallFileBytes = 128 * 1024;

  // Asks the file's size (fstat) after opening it; a folder at the name is refused
  // (kHostErr_NotAFolder).
  explicit IPlatformByteStream(File const& file, int flags = kStreamFlag_Sequential);
  // For a file whose size the caller knows (it wrote it, and nothing else writes it): no
  // fstat; Remaining counts from knownSize. A file changed behind the caller's back reads
  // short (kHostErr_EndOfData) or fails (a folder at the name), as any damaged file does.
  IPlatformByteStream(File const& file, uint64_t knownSize, int flags = kStreamFlag_Sequential);
  ~IPlatformByteStream() override;

  // Sets the open file's modification time to now (access time untouched): the file itself,
  // through its descriptor, with no second lookup of its path. Never throws: false when the
  // time could not be set or the stream is closed.
  bool TouchModified() noexcept;

  size_t ReadSome(void* bytes, size_t n) override;
  void Read(void* bytes, size_t n) override;
  // From the size the file had when it was opened.
  std::optional<uint64_t> Remaining() const override;
  void Close(); // closes the file; a second Close does nothing

  uint64_t Position() const { return position_; } // bytes read so far
  File const& GetFile() const { return file_; }   // the file read

private:
  void Open(int flags);

  File file_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// A buffered reader in front of another input stream, which must outlive it.
//
// bufferSize: the size of the buffer, and of every refill from the source after the first
// read from it. firstFillSize: the size of that first read (clamped to 1..bufferSize; 0
// means bufferSize). A reader typically takes a small header and then a large body: a
// small first refill serves the header without pulling in (and then copying out) a large
// block that the body's read can take straight from the source.
//
// A request, or the part of it that the buffer cannot serve, of at least 64 KiB or half the
// buffer (or of the next refill's size, when that is smaller) bypasses the buffer and is read
// straight into the caller's memory. Such reads take no more calls on the source per byte
// than refills of the buffer would (at most twice as many), and the bytes are not copied
// again, so a large read costs what reading the source directly costs. Smaller requests
// are served from the buffer: on this host a read(2) costs as much as copying some tens of
// KiB, more than copying a small request from the buffer. The buffer is allocated at the
// first refill.
class MCHOST_API IBufferedByteStream final : public IByteStream {
public:
  // Reads `source` (kept alive by the caller) through a buffer of `bufferSize` bytes, the
  // first refill taking `firstFillSize`.
  IBufferedByteStream(IByteStream& source, size_t bufferSize, size_t firstFillSize);
  ~IBufferedByteStream() override;

  size_t ReadSome(void* bytes, size_t n) override;
  void Read(void* bytes, size_t n) override;
  std::optional<uint64_t> Remaining() const override;

private:
  size_t TakeBuffered(char* out, size_t n);
  size_t NextFillSize() const { return started_ ? capacity_ : first_fill_; }
  // A frame-sized request read through the buffer would cost a copy and, for each stream,
  // the buffer's pages faulted in: more than the read(2) it saves.
  static constexpr size_t kStraightThroughBytes = 65536;
  bool GoesStraightThrough(size_t n) const {
    return n >= std::min(std::max<size_t>(capacity_ / 2, 1), kStraightThroughBytes) ||
           n >= NextFillSize();
  }
  size_t Refill();

  IByteStream& source_;
  size_t const capacity_;
  size_t const first_fill_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0; // the unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool started_ = false; // the source has been read from
};

// ---- Memory ---------------------------------------------------------------------------
// Appends to a byte vector it owns.
class MCHOST_API OMemoryByteStream final : public OByteStream {
public:
  OMemoryByteStream() = default;
  void Write(void const* bytes, size_t n) override;
  std::vector<unsigned char> const& Bytes() const { return bytes_; } // the bytes written
  // Hands over the bytes written, leaving the stream empty.
  std::vector<unsigned char> TakeBytes() { return std::move(bytes_); }

private:
  std::vector<unsigned char> bytes_;
};

// Reads bytes that the caller keeps alive for the stream's lifetime.
class MCHOST_API IMemoryByteStream final : public IByteStream {
public:
  // Reads the n bytes at `bytes`.
  IMemoryByteStream(void const* bytes, size_t n)
      : bytes_(static_cast<unsigned char const*>(bytes)), size_(n) {}
  // Reads the vector's bytes (the vector must outlive the stream).
  explicit IMemoryByteStream(std::vector<unsigned char> const& bytes)
      : IMemoryByteStream(bytes.data(), bytes.size()) {}

  size_t ReadSome(void* bytes, size_t n) override;
  std::optional<uint64_t> Remaining() const override { return size_ - position_; }

private:
  unsigned char const* bytes_;
  size_t size_;
  size_t position_ = 0;
};

} // namespace voredod
