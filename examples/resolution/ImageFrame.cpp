/*
 * Holds one frame's RGBA pixels at one resolution and answers the cache's matching questions about
 * it. The request fields (frame, resolution, full size) are fixed at construction and compared
 * without a lock. Pixels enter through Store, from Render or Read, and leave through PixelsAt,
 * Write or PurgeIfPossible, all under the mutex. Register must run before the cache rebuilds
 * frames, because its factory decodes what GetHeader writes.
 */
#include "ImageFrame.h"

#include <xxhash.h>

namespace mc_resolution {

namespace {

constexpr uint32_t kMagic = 0x4D43494D; // "MCIM"

// Averages an RGBA image of width x height down by `factor` in each direction.
std::vector<uint8_t> ScaleDown(std::vector<uint8_t> const& pixels, uint32_t width, uint32_t height,
                               uint32_t factor) {
  // A factor of 1 returns an unchanged copy, which is how PixelsAt serves a request at the frame's
  // own resolution.
  if (factor == 1)
    return pixels;
  uint32_t const w = width / factor, h = height / factor, area = factor * factor;
  std::vector<uint8_t> out(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t sum = 0;
        for (uint32_t dy = 0; dy < factor; ++dy)
          for (uint32_t dx = 0; dx < factor; ++dx)
            sum += pixels[((size_t{y} * factor + dy) * width + x * factor + dx) * 4 + c];
        // Adding area / 2 rounds to nearest: with factor 2 the area is 4, and a sum of 10 gives
        // (10 + 2) / 4 = 3.
        out[(size_t{y} * w + x) * 4 + c] = static_cast<uint8_t>((sum + area / 2) / area);
      }
  return out;
}

uint64_t Hash(std::vector<uint8_t> const& pixels) {
  return XXH3_64bits(pixels.data(), pixels.size());
}

} // namespace

char const* ResolutionName(Resolution resolution) {
  switch (resolution) {
  case Resolution::kFull:
    return "full";
  case Resolution::kHalf:
    return "half";
  case Resolution::kQuarter:
    return "quarter";
  }
  return "?";
}

ImageFrame::ImageFrame(uint32_t frame, Resolution resolution, uint32_t fullWidth,
                       uint32_t fullHeight)
    : frame_(frame), resolution_(resolution), full_width_(fullWidth), full_height_(fullHeight) {}

void ImageFrame::Render() {
  std::vector<uint8_t> full(size_t{full_width_} * full_height_ * 4);
  // The cast keeps the low 8 bits, so larger values wrap modulo 256: for x 1, y 0, frame 1,
  // channel 0 the value is 7 + 31 = 38.
  for (uint32_t y = 0; y < full_height_; ++y)
    for (uint32_t x = 0; x < full_width_; ++x)
      for (uint32_t c = 0; c < 4; ++c)
        full[(size_t{y} * full_width_ + x) * 4 + c] =
            static_cast<uint8_t>(x * 7 + y * 13 + frame_ * 31 + c * 64);
  // Computing at full size and scaling down makes a half frame equal to a full frame passed
  // through PixelsAt, so either can serve the other's smaller requests.
  Store(ScaleDown(full, full_width_, full_height_, Divisor(resolution_)));
}

std::vector<uint8_t> ImageFrame::PixelsAt(Resolution target) const {
  // A higher target would need more pixels than are held, so it returns empty before locking. With
  // half held (2) and a quarter target (4), the factor is 4 / 2 = 2.
  if (Divisor(target) < Divisor(resolution_))
    return {};
  std::lock_guard<std::mutex> lock(mutex_);
  // Empty after a purge, or before Render or Read has stored anything.
  if (pixels_.empty())
    return {};
  return ScaleDown(pixels_, Width(), Height(), Divisor(target) / Divisor(resolution_));
}

ImageFrame const* ImageFrame::SameImage(MC_StuffData const* key) const {
  // The key may be of any payload subclass, or null.
  auto const* other = dynamic_cast<ImageFrame const*>(key);
  bool const same = other && other->frame_ == frame_ && other->full_width_ == full_width_ &&
                    other->full_height_ == full_height_;
  return same ? other : nullptr;
}

bool ImageFrame::IdenticalRequest(MC_StuffData const* key) const {
  ImageFrame const* const other = SameImage(key);
  return other && other->resolution_ == resolution_;
}

bool ImageFrame::CanSatisfyRequest(MC_StuffData const* key) const {
  // This frame serves a request for its own resolution or a lower one: the caller scales
  // it down. Resolutions are powers of two, so a lower one always divides evenly.
  ImageFrame const* const other = SameImage(key);
  // The divisor grows as resolution falls: a cached full frame (1) satisfies a half key (2), but a
  // half frame (2) fails a full key (1).
  return other && Divisor(other->resolution_) >= Divisor(resolution_);
}

bool ImageFrame::PurgeIfPossible() {
  // Declared before the guard, so it is destroyed after the guard unlocks, and the old buffer is
  // freed outside the mutex.
  std::vector<uint8_t> gone; // freed after the mutex is released
  std::lock_guard<std::mutex> lock(mutex_);
  // exchange tests and clears in one step, so a second purge of the same stored pixels returns
  // false.
  if (!in_memory_.exchange(false))
    return false;
  gone.swap(pixels_);
  return true;
}

// The fields are the frame (4 bytes), the divisor (1), the full width (4) and the full height (4);
// Register's factory reads them back in this order.
void ImageFrame::GetHeader(Header& header) const {
  voredod::OMemoryByteStream out;
  out.WriteUInt32(frame_);
  out.WriteUInt8(static_cast<uint8_t>(resolution_));
  out.WriteUInt32(full_width_);
  out.WriteUInt32(full_height_);
  header = out.TakeBytes();
}

void ImageFrame::Write(voredod::OByteStream& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out.WriteUInt32(kMagic);
  out.WriteUInt32(Width());
  out.WriteUInt32(Height());
  out.Write(pixels_.data(), pixels_.size());
  out.WriteUInt64(Hash(pixels_));
}

void ImageFrame::Read(voredod::IByteStream& in) {
  // The fields are read in order and checking stops at the first mismatch; a stored size other
  // than this request's means the file is not this frame.
  if (in.ReadUInt32() != kMagic || in.ReadUInt32() != Width() || in.ReadUInt32() != Height())
    throw kErrDamaged;
  // The byte count comes from the request, not from the file, so the file cannot change how much
  // is allocated.
  std::vector<uint8_t> pixels(GetApproximateMemorySize());
  in.Read(pixels.data(), pixels.size());
  if (in.ReadUInt64() != Hash(pixels))
    throw kErrDamaged;
  Store(std::move(pixels));
}

void ImageFrame::Store(std::vector<uint8_t> pixels) {
  std::lock_guard<std::mutex> lock(mutex_);
  pixels_.swap(pixels);
  in_memory_.store(true, std::memory_order_release);
}

void ImageFrame::Register() {
  MC_StuffData::RegisterFactory(kMatchname, [](Header const& header) -> MC_StuffDataPtr {
    voredod::IMemoryByteStream in(header);
    uint32_t const frame = in.ReadUInt32();
    uint8_t const divisor = in.ReadUInt8();
    // Only the three enum values pass, so the cast below always yields a valid Resolution.
    if (divisor != 1 && divisor != 2 && divisor != 4)
      throw kErrDamaged; // not a header this payload wrote: the scan deletes the file
    uint32_t const width = in.ReadUInt32();
    uint32_t const height = in.ReadUInt32();
    constexpr uint32_t kLargest = 1u << 14; // 16K a side
    // Multiples of 4 keep quarter size whole; the cap bounds what a header can make the cache
    // allocate.
    if (width == 0 || height == 0 || width % 4 || height % 4 || width > kLargest ||
        height > kLargest)
      throw kErrDamaged;
    return new ImageFrame(frame, static_cast<Resolution>(divisor), width, height);
  });
}

} // namespace mc_resolution
