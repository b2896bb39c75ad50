// An example payload a studio recognises: one frame of an image sequence, rendered at a
// resolution (full, half or quarter size), as a viewer asks for a half- or quarter-size
// frame while the user scrubs and the full frame for the final output.
//
// The request is the frame number, the resolution and the full image's size. The cache
// asks a cached frame two questions about a request (the key):
//  - IdenticalRequest: the same frame at the same resolution;
//  - CanSatisfyRequest: the same frame at the same or a higher resolution. A full frame
//    serves a half or quarter request (the caller scales it down with PixelsAt), a half
//    frame serves a quarter request; a lower resolution never serves a higher one.
// A search tries the identical frames before the satisfying ones, so a half request meets
// a cached half frame before a cached full one. And a frame entering the cache retires the
// cached frames it can satisfy: a full frame rendered after the half one takes its place.
//
// Pixels are RGBA, 8 bits a channel. The disk layout is the frame's size, its pixels and
// an XXH3-64 of them; a file that fails the check fails its Read with kErrDamaged, and the
// cache deletes it. The request never changes after construction, so the matching tests
// read it without a lock; the pixels sit behind the payload's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <MC/MC.h>
#include <MC/host/ByteStreams.h>

namespace mc_resolution {

// The divisor of the full size in each direction.
enum class Resolution : uint8_t { kFull = 1, kHalf = 2, kQuarter = 4 };

char const* ResolutionName(Resolution resolution);

class ImageFrame : public MC_StuffData {
public:
  static constexpr char const* kMatchname = "ImageFrame";
  // Thrown by Read for a file that is not what Write wrote.
  static constexpr int32_t kErrDamaged = -39;

  // The request for `frame` at `resolution` of an image that is fullWidth x fullHeight at
  // full size (both multiples of 4, so that every resolution has whole pixels).
  ImageFrame(uint32_t frame, Resolution resolution, uint32_t fullWidth, uint32_t fullHeight);
  // Registers the factory that rebuilds a request from its header.
  static void Register();

  uint32_t Frame() const { return frame_; }
  Resolution GetResolution() const { return resolution_; }
  uint32_t Width() const { return full_width_ / Divisor(resolution_); }
  uint32_t Height() const { return full_height_ / Divisor(resolution_); }

  // Stands in for the host's renderer: a pattern of the frame number, computed at full
  // size and averaged down to this frame's resolution, so that a frame rendered at half
  // size has the pixels of the full frame scaled down.
  void Render();
  // The pixels at `target`, which must be this frame's resolution or a lower one: a copy,
  // or this frame's pixels averaged down (each target pixel is the mean of the square of
  // pixels it covers). Empty when the pixels are not in memory or `target` is higher.
  std::vector<uint8_t> PixelsAt(Resolution target) const;

  bool IdenticalRequest(MC_StuffData const* key) const override;
  bool CanSatisfyRequest(MC_StuffData const* key) const override;
  uint32_t GetApproximateMemorySize() const override { return Width() * Height() * 4; }
  bool IsInMemory() const override { return in_memory_.load(std::memory_order_acquire); }
  bool PurgeIfPossible() override;
  bool CanDiskCache() const override { return !GetNoDiskCache(); }
  char const* GetSubclassMatchname() const override { return kMatchname; }
  void GetHeader(Header& header) const override;
  void Write(voredod::OByteStream& out) const override;
  void Read(voredod::IByteStream& in) override;

  static uint32_t Divisor(Resolution resolution) { return static_cast<uint32_t>(resolution); }

private:
  // The same image (frame and full size) as this request, or null.
  ImageFrame const* SameImage(MC_StuffData const* key) const;
  void Store(std::vector<uint8_t> pixels);

  uint32_t const frame_;
  Resolution const resolution_;
  uint32_t const full_width_;
  uint32_t const full_height_;
  mutable std::mutex mutex_; // guards pixels_; never held while waiting for anything
  std::vector<uint8_t> pixels_;
  std::atomic<bool> in_memory_{false};
};

} // namespace mc_resolution
