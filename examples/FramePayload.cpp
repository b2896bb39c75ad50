/*
 * Renders, stores and checks one frame's pixels. Render and Read each build a full buffer first,
 * then swap it into pixels_ under mutex_ and set in_memory_ with release order, so a thread that
 * sees IsInMemory true also sees the filled pixels. Write lays out a magic word, the pixel count,
 * the pixels and their hash, and Read checks all three before keeping anything. Register's factory
 * reads the header in the order GetHeader writes it.
 */
#include "FramePayload.h"

#include <xxhash.h>

namespace mc_example {

namespace {

constexpr uint32_t kMagic = 0x4D434652; // "MCFR"

// XXH3 runs at memory speed, so checking a frame read back costs about what reading it
// costs; a byte-at-a-time hash took longer than the read itself for large frames.
uint64_t Hash(unsigned char const* p, size_t n) {
  return XXH3_64bits(p, n);
}

} // namespace

void FramePayload::Render() {
  // Built outside the lock, so Checksum and Write are not blocked while rendering.
  std::vector<unsigned char> pixels(bytes_);
  // The +1 keeps frame 0's seed at 1; a zero state would stay zero through the shifts.
  uint64_t x = frame_ * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : pixels) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pixels_ = std::move(pixels);
  in_memory_.store(true, std::memory_order_release);
}

uint64_t FramePayload::Checksum() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pixels_.empty() ? 0 : Hash(pixels_.data(), pixels_.size());
}

bool FramePayload::IdenticalRequest(MC_StuffData const* other) const {
  auto const* key = dynamic_cast<FramePayload const*>(other);
  return key && key->frame_ == frame_ && key->bytes_ == bytes_;
}

bool FramePayload::CanSatisfyRequest(MC_StuffData const* other) const {
  return IdenticalRequest(other);
}

bool FramePayload::PurgeIfPossible() {
  // Declared before the lock guard, so the old buffer is freed after the mutex is released.
  std::vector<unsigned char> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns false when already purged, so a second purge reports nothing freed.
  if (!in_memory_.exchange(false))
    return false;
  gone.swap(pixels_);
  return true;
}

void FramePayload::GetHeader(Header& header) const {
  voredod::OMemoryByteStream out;
  out.WriteUInt64(frame_);
  out.WriteUInt32(bytes_);
  header = out.TakeBytes();
}

void FramePayload::Write(voredod::OByteStream& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out.WriteUInt32(kMagic);
  out.WriteUInt32(static_cast<uint32_t>(pixels_.size()));
  out.Write(pixels_.data(), pixels_.size());
  out.WriteUInt64(Hash(pixels_.data(), pixels_.size()));
}

void FramePayload::Read(voredod::IByteStream& in) {
  // The count must equal bytes_: a stream whose count is 262144 fails in a payload expecting any
  // other size.
  if (in.ReadUInt32() != kMagic || in.ReadUInt32() != bytes_)
    throw kErrDamaged;
  std::vector<unsigned char> pixels(bytes_);
  in.Read(pixels.data(), pixels.size());
  if (in.ReadUInt64() != Hash(pixels.data(), pixels.size()))
    throw kErrDamaged;
  std::lock_guard<std::mutex> lock(mutex_);
  pixels_ = std::move(pixels);
  in_memory_.store(true, std::memory_order_release);
}

void FramePayload::Register() {
  MC_StuffData::RegisterFactory(kMatchname, [](Header const& header) -> MC_StuffDataPtr {
    voredod::IMemoryByteStream in(header);
    // Same order as GetHeader: the 64-bit frame, then the 32-bit size.
    uint64_t const frame = in.ReadUInt64();
    uint32_t const bytes = in.ReadUInt32();
    return new FramePayload(frame, bytes);
  });
}

} // namespace mc_example
