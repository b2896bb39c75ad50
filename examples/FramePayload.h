// An example payload: one rendered video frame.
//
// This is what a host writes once per kind of rendered result. It shows the contract a
// payload keeps with the cache:
//  - it answers the matching tests on the candidate's side and checks the key's type;
//  - its header is enough for the factory to rebuild an empty payload for the same request;
//  - Write/Read use the payload's own layout, with a checksum so that a damaged file fails
//    its Read with an error code (the cache then deletes the file);
//  - IsInMemory, PurgeIfPossible and the sizes are safe to call while another thread reads
//    or writes the pixels, and nothing here waits for another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <MC/MC_StuffData.h>
#include <MC/host/ByteStreams.h>

namespace mc_example {

class FramePayload : public MC_StuffData {
public:
  static constexpr char const* kMatchname = "Frame";
  // Thrown by Read for a file that is not what Write wrote.
  static constexpr int32_t kErrDamaged = -39;

  FramePayload(uint64_t frame, uint32_t bytes) : frame_(frame), bytes_(bytes) {}

  // A key describing the request for `frame` at `bytes` per frame.
  static boost::intrusive_ptr<FramePayload> Key(uint64_t frame, uint32_t bytes) {
    return new FramePayload(frame, bytes);
  }
  // Renders the frame's pixels (a deterministic pattern from the frame number).
  void Render();
  // Registers the factory that rebuilds a payload from its header.
  static void Register();

  uint64_t Frame() const { return frame_; }
  // A checksum of the pixels, or 0 when they are not in memory.
  uint64_t Checksum() const;

  bool IdenticalRequest(MC_StuffData const* other) const override;
  bool CanSatisfyRequest(MC_StuffData const* other) const override;
  uint32_t GetApproximateMemorySize() const override { return bytes_; }
  bool PurgeIfPossible() override;
  bool IsInMemory() const override { return in_memory_.load(std::memory_order_acquire); }
  bool CanDiskCache() const override { return !GetNoDiskCache(); }
  char const* GetSubclassMatchname() const override { return kMatchname; }
  void GetHeader(Header& header) const override;
  void Write(voredod::OByteStream& out) const override;
  void Read(voredod::IByteStream& in) override;

private:
  uint64_t const frame_;
  uint32_t const bytes_;
  mutable std::mutex mutex_; // guards pixels_
  std::vector<unsigned char> pixels_;
  std::atomic<bool> in_memory_{false};
};

} // namespace mc_example
