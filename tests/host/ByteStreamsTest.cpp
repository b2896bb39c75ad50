#include "ByteStreams.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Strings.h"
#include "TempDir.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using namespace voredod;
namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;

File TempFile(mc_test::TempDir const& tmp, char const* name) {
  return File(UTF8to16((tmp / name).string()));
}

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

// An input that records the size of every request it gets.
class RecordingSource final : public IByteStream {
public:
  explicit RecordingSource(std::vector<unsigned char> const& bytes) : inner_(bytes) {}
  size_t ReadSome(void* bytes, size_t n) override {
    requests.push_back(n);
    return inner_.ReadSome(bytes, n);
  }
  std::optional<uint64_t> Remaining() const override { return inner_.Remaining(); }
  std::vector<size_t> requests;

private:
  IMemoryByteStream inner_;
};

// Writes pieces of several sizes around the 1 MiB output buffer, then reads them back with
// request sizes around the input buffer's sizes, through several buffer shapes.
TEST(ByteStreamTest, RoundTripThroughFile) {
  mc_test::TempDir tmp;
  File const file = TempFile(tmp, "round.kxcache");
  std::vector<size_t> const pieces = {3,        kMiB - 3, kMiB,  1,     5 * kMiB / 2, 4096,
                                      kMiB + 1, 17,       65536, 65535, 2 * kMiB};
  std::vector<unsigned char> written;
  {
    OPlatformByteStream out(file, kStreamFlag_Sequential);
    out.WriteUInt32(0xC0FFEEu);
    out.WriteInt64(-2);
    for (size_t i = 0; i < pieces.size(); ++i) {
      auto const p = Pattern(pieces[i], static_cast<unsigned>(i));
      out.Write(p.data(), p.size());
      written.insert(written.end(), p.begin(), p.end());
    }
    EXPECT_EQ(12 + written.size(), out.Position());
    out.OSFlush();
    out.Close();
  }
  ASSERT_EQ(12 + written.size(), file.Size());

  struct Shape {
    size_t buffer, firstFill;
  } const shapes[] = {{2 * kMiB, 4096}, {2 * kMiB, 0}, {64, 7}, {1, 1}};
  std::vector<size_t> const requests = {1, 7, 4095, 4097, kMiB, 3 * kMiB, 2 * kMiB + 5};
  for (auto const& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.buffer) + "/" + std::to_string(shape.firstFill));
    IPlatformByteStream raw(file, kStreamFlag_Sequential);
    IBufferedByteStream in(raw, shape.buffer, shape.firstFill);
    EXPECT_EQ(0xC0FFEEu, in.ReadUInt32());
    EXPECT_EQ(-2, in.ReadInt64());
    std::vector<unsigned char> read(written.size());
    size_t at = 0;
    for (size_t k = 0; at < read.size(); ++k) {
      size_t const n = std::min(requests[k % requests.size()], read.size() - at);
      in.Read(read.data() + at, n);
      at += n;
    }
    EXPECT_TRUE(read == written);
    EXPECT_EQ(0u, in.Remaining().value());
    unsigned char extra;
    EXPECT_EQ(0u, in.ReadSome(&extra, 1));
  }
}

TEST(ByteStreamTest, TruncatedReadThrowsEndOfData) {
  mc_test::TempDir tmp;
  File const file = TempFile(tmp, "cut.kxcache");
  auto const bytes = Pattern(3 * kMiB, 9);
  {
    OPlatformByteStream out(file);
    out.WriteUInt64(bytes.size()); // a length the data no longer holds
    out.Write(bytes.data(), bytes.size());
    out.Close();
  }
  ASSERT_EQ(0, ::truncate(file.NativePath().c_str(), 8 + 2 * kMiB + 100));

  // Whether the body is read whole or in pieces, buffered or not: the read fails with the
  // end-of-data code, not with garbage or a hang.
  for (size_t chunk : {size_t{1000}, 3 * kMiB}) {
    for (bool buffered : {false, true}) {
      SCOPED_TRACE(std::to_string(chunk) + (buffered ? " buffered" : " raw"));
      IPlatformByteStream raw(file);
      IBufferedByteStream buf(raw, 2 * kMiB, 4096);
      IByteStream& in = buffered ? static_cast<IByteStream&>(buf) : raw;
      uint64_t const length = in.ReadUInt64();
      EXPECT_EQ(bytes.size(), length);
      EXPECT_EQ(2 * kMiB + 100, in.Remaining().value());
      std::vector<unsigned char> body(length);
      int32_t const code = ThrownCode([&] {
        for (size_t at = 0; at < length; at += chunk)
          in.Read(body.data() + at, std::min(chunk, length - at));
      });
      EXPECT_EQ(kHostErr_EndOfData, code);
      EXPECT_TRUE(std::equal(body.begin(), body.begin() + 2 * kMiB + 100, bytes.begin()));
      EXPECT_EQ(kHostErr_EndOfData, ThrownCode([&] { in.ReadUInt32(); }));
    }
  }

  IMemoryByteStream mem(bytes.data(), 3);
  EXPECT_EQ(kHostErr_EndOfData, ThrownCode([&] { mem.ReadUInt32(); }));
}

TEST(ByteStreamTest, OSFlushHandsTheBytesToTheFile) {
  mc_test::TempDir tmp;
  File const file = TempFile(tmp, "flush.kxcache");
  auto const bytes = Pattern(1000, 3);
  {
    OPlatformByteStream out(file);
    out.Write(bytes.data(), bytes.size());
    EXPECT_EQ(0u, file.Size()) << "small writes wait in the buffer";
    out.OSFlush();
    EXPECT_EQ(1000u, file.Size());

    // Another reader sees the bytes while the stream is still open.
    IPlatformByteStream in(file);
    std::vector<unsigned char> seen(1000);
    in.Read(seen.data(), seen.size());
    EXPECT_TRUE(seen == bytes);

    out.Write(bytes.data(), 24); // left to the destructor
  }
  EXPECT_EQ(1024u, file.Size());

  {
    OPlatformByteStream again(file); // truncates
    again.Close();
    again.Close();
    EXPECT_EQ(kHostErr_StreamClosed, ThrownCode([&] { again.WriteUInt8(1); }));
  }
  EXPECT_EQ(0u, file.Size());
}

// A file written in one piece of at least kStraightThroughBytes goes straight to the file
// (no copy into the buffer); what smaller writes buffered before it goes first.
TEST(ByteStreamTest, LargeWritesGoStraightToTheFileAfterWhatWasBuffered) {
  mc_test::TempDir tmp;
  File const file = TempFile(tmp, "straight.kxcache");
  auto const small = Pattern(10, 1);
  auto const large = Pattern(OPlatformByteStream::kStraightThroughBytes, 2);
  OPlatformByteStream out(file);
  out.Write(small.data(), small.size());
  EXPECT_EQ(0u, file.Size()) << "a small write waits in the buffer";
  out.Write(large.data(), large.size());
  EXPECT_EQ(small.size() + large.size(), file.Size()) << "the large write is not buffered";
  out.Close();

  std::vector<unsigned char> expected = small;
  expected.insert(expected.end(), large.begin(), large.end());
  std::vector<unsigned char> seen(expected.size());
  IPlatformByteStream in(file);
  in.Read(seen.data(), seen.size());
  EXPECT_TRUE(seen == expected);
}

// An exclusive output stream makes the file in the open that writes it; whatever holds the
// name already (a file, a link) stays as it was.
TEST(ByteStreamTest, AnExclusiveOutputStreamNeverTakesAnExistingName) {
  mc_test::TempDir tmp;
  auto const bytes = Pattern(1000, 4);
  File const fresh = TempFile(tmp, "fresh.kxcache.tmp");
  {
    OPlatformByteStream out(fresh, kStreamFlag_Sequential | kStreamFlag_CreateExclusive);
    out.Write(bytes.data(), bytes.size());
    out.Close();
  }
  EXPECT_EQ(bytes.size(), fresh.Size());

  File const target = TempFile(tmp, "target");
  File const link = TempFile(tmp, "link.kxcache.tmp");
  fs::create_symlink(target.NativePath(), link.NativePath());
  for (File const& taken : {fresh, link}) {
    SCOPED_TRACE(taken.NativePath());
    EXPECT_EQ(kHostErr_FileExists,
              ThrownCode([&] { OPlatformByteStream out(taken, kStreamFlag_CreateExclusive); }));
  }
  EXPECT_EQ(bytes.size(), fresh.Size()) << "not truncated";
  EXPECT_FALSE(target.Exists()) << "nothing made through the link";
}

// A reader told the file's size asks it nothing: Remaining counts from that size. Its
// TouchModified sets the open file's modification time.
TEST(ByteStreamTest, AReaderOfAKnownSizeAndItsTouch) {
  mc_test::TempDir tmp;
  File const file = TempFile(tmp, "known.kxcache");
  auto const bytes = Pattern(5000, 5);
  {
    OPlatformByteStream out(file);
    out.Write(bytes.data(), bytes.size());
    out.Close();
  }
  auto const anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file.NativePath(), anHourAgo);

  IPlatformByteStream in(file, bytes.size(), kStreamFlag_Sequential);
  EXPECT_EQ(bytes.size(), in.Remaining().value());
  EXPECT_TRUE(in.TouchModified());
  EXPECT_GT(fs::last_write_time(file.NativePath()), anHourAgo + std::chrono::minutes(59));
  std::vector<unsigned char> seen(bytes.size());
  in.Read(seen.data(), seen.size());
  EXPECT_TRUE(seen == bytes);
  EXPECT_EQ(0u, in.Remaining().value());
  in.Close();
  EXPECT_FALSE(in.TouchModified()) << "a closed stream touches nothing";

  // A file cut short behind the reader's back reads short, as any damaged file does.
  IPlatformByteStream longer(file, bytes.size() + 10);
  std::vector<unsigned char> more(bytes.size() + 10);
  EXPECT_EQ(kHostErr_EndOfData, ThrownCode([&] { longer.Read(more.data(), more.size()); }));
}

TEST(ByteStreamTest, FailuresAreThrownAndStick) {
  mc_test::TempDir tmp;
  EXPECT_EQ(kHostErr_FileNotFound,
            ThrownCode([&] { IPlatformByteStream in(TempFile(tmp, "no")); }));
  EXPECT_EQ(kHostErr_FileNotFound,
            ThrownCode([&] { OPlatformByteStream out(TempFile(tmp, "no/such/folder")); }));

  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full on this machine";
  File const full(u"/dev/full");
  auto const big = Pattern(kMiB, 1);
  {
    OPlatformByteStream out(full);
    EXPECT_EQ(kHostErr_DiskFull, ThrownCode([&] { out.Write(big.data(), big.size()); }));
    EXPECT_EQ(kHostErr_DiskFull, ThrownCode([&] { out.WriteUInt8(1); }));
    EXPECT_EQ(kHostErr_DiskFull, ThrownCode([&] { out.Close(); }));
    EXPECT_EQ(0, ThrownCode([&] { out.Close(); }));
  }
  {
    OPlatformByteStream out(full);
    out.Write(big.data(), 10); // buffered: the failure shows at the flush
    EXPECT_EQ(kHostErr_DiskFull, ThrownCode([&] { out.OSFlush(); }));
    EXPECT_EQ(kHostErr_DiskFull, ThrownCode([&] { out.Flush(); }));
  }
  {
    OPlatformByteStream out(full);
    out.Write(big.data(), 10); // the destructor's flush fails silently
  }
}

TEST(ByteStreamTest, IntegersAreLittleEndianAndRoundTrip) {
  OMemoryByteStream out;
  out.WriteUInt32(0x01020304u);
  out.WriteUInt16(0xA1B2u);
  std::vector<unsigned char> const head = {0x04, 0x03, 0x02, 0x01, 0xB2, 0xA1};
  EXPECT_TRUE(out.Bytes() == head);

  out.WriteUInt8(0xFF);
  out.WriteUInt64(std::numeric_limits<uint64_t>::max() - 1);
  out.WriteInt32(std::numeric_limits<int32_t>::min());
  out.WriteInt64(-1);
  out.WriteDouble(-0.0);
  out.WriteDouble(std::numeric_limits<double>::quiet_NaN());
  out.WriteDouble(1.5e300);

  IMemoryByteStream in(out.Bytes());
  in.ReadUInt32();
  EXPECT_EQ(0xA1B2u, in.ReadUInt16());
  EXPECT_EQ(0xFFu, in.ReadUInt8());
  EXPECT_EQ(std::numeric_limits<uint64_t>::max() - 1, in.ReadUInt64());
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), in.ReadInt32());
  EXPECT_EQ(-1, in.ReadInt64());
  double const negZero = in.ReadDouble();
  EXPECT_TRUE(negZero == 0.0 && std::signbit(negZero));
  EXPECT_TRUE(std::isnan(in.ReadDouble()));
  EXPECT_EQ(1.5e300, in.ReadDouble());
  EXPECT_EQ(0u, in.Remaining().value());
}

// A small header and then a large body: the header costs one small read of the source,
// and the body goes straight from the source into the caller's memory, not through the
// buffer.
TEST(ByteStreamTest, BufferedReaderPassesLargeReadsStraightThrough) {
  auto const bytes = Pattern(8 * kMiB, 5);
  RecordingSource source(bytes);
  IBufferedByteStream in(source, 2 * kMiB, 4096);

  unsigned char header[16];
  in.Read(header, sizeof header);
  std::vector<unsigned char> body(bytes.size() - sizeof header);
  in.Read(body.data(), body.size());

  ASSERT_EQ(2u, source.requests.size());
  EXPECT_EQ(4096u, source.requests[0]);
  EXPECT_EQ(body.size() - (4096 - sizeof header), source.requests[1]);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes.begin() + sizeof header));

  // Small reads after that are served from buffer-sized refills.
  RecordingSource again(bytes);
  IBufferedByteStream small(again, 2 * kMiB, 4096);
  std::vector<unsigned char> piece(1000);
  for (int i = 0; i < 2000; ++i)
    small.Read(piece.data(), piece.size());
  EXPECT_EQ((std::vector<size_t>{4096, 2 * kMiB}), again.requests);
}

// A source that fails once its first bytes are read, as a disk does at a bad sector.
TEST(ByteStreamTest, BufferedReaderPassesSourceFailuresOn) {
  class FailingSource final : public IByteStream {
  public:
    size_t ReadSome(void* bytes, size_t n) override {
      if (served_)
        throw kHostErr_IO;
      served_ = true;
      std::memset(bytes, 'a', n);
      return n;
    }

  private:
    bool served_ = false;
  } source;
  IBufferedByteStream in(source, 64, 16);
  char got[16];
  in.Read(got, 16);
  EXPECT_EQ(kHostErr_IO, ThrownCode([&] { in.Read(got, 4); }));
  EXPECT_EQ(kHostErr_IO, ThrownCode([&] { in.Read(got, 4); })) << "no stale bytes served";
  EXPECT_EQ(kHostErr_IO, ThrownCode([&] { in.ReadSome(got, 4); }));
}

} // namespace
