// A payload of real bytes for the tests, the stress worker and the benchmarks. Its content
// is one of two:
//  - kOfId (the tests): `size` bytes derived from its id and level, so that any process can
//    check any file byte for byte and two items never hold the same bytes by accident;
//  - kPattern (the benchmarks): one pseudo-random pattern per size, made once and shared by
//    every payload of that size, so that a benchmark does not spend its time making bytes.
// Each content has its own matchname, so a file names its content and the factory makes
// the right payload back from it.
//
// A payload is identical to a request of the same content, id, size and level; a higher
// level of the same id and size satisfies a lower one (as a higher resolution of a frame
// serves a lower), with other bytes. Its header is the id and the size, and the level when
// it is not 0. Write writes the bytes; Read reads them into a freshly allocated vector, as a
// payload that owns its memory does (a truncated file fails the read).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <Guid.h>
#include <MC.h>

namespace mc_support {

class BytesPayload : public MC_StuffData {
public:
  enum class Content { kOfId, kPattern };
  static constexpr char const* kMatchname = "Bytes";             // kOfId
  static constexpr char const* kPatternMatchname = "BenchBytes"; // kPattern
  static constexpr int32_t kErrShort = -39;

  BytesPayload(uint32_t id, uint32_t size, bool filled = true, uint32_t level = 0,
               Content content = Content::kOfId);

  // Registers the factories of both contents.
  static void Register();
  // The header of a payload of this id, size and level.
  static Header HeaderOf(uint32_t id, uint32_t size, uint32_t level = 0);
  // The bytes a kOfId payload of this id, size and level holds.
  static std::vector<unsigned char> Expected(uint32_t id, uint32_t size, uint32_t level = 0);
  // The bytes every kPattern payload of this size holds, made once per size.
  static std::vector<unsigned char> const& Pattern(uint32_t size);

  // In memory, with exactly the bytes of its content, id, size and level.
  bool HoldsExpectedBytes() const;
  uint32_t Id() const { return id_; }
  uint32_t Level() const { return level_; }
  Content GetContent() const { return content_; }
  // Makes the next Write throw this code (0: none).
  void FailNextWrite(int32_t code) { fail_write_ = code; }
  std::atomic<int> reads{0}, writes{0};

  bool IdenticalRequest(MC_StuffData const* other) const override;
  bool CanSatisfyRequest(MC_StuffData const* other) const override;
  uint32_t GetApproximateMemorySize() const override { return size_; }
  bool PurgeIfPossible() override;
  bool IsInMemory() const override;
  bool CanDiskCache() const override { return !GetNoDiskCache(); }
  char const* GetSubclassMatchname() const override;
  void GetHeader(Header& header) const override;
  void Write(voredod::OByteStream& out) const override;
  void Read(voredod::IByteStream& in) override;

private:
  // Same content, id and size (the level aside).
  BytesPayload const* SameRequest(MC_StuffData const* other) const;

  uint32_t const id_;
  uint32_t const size_;
  uint32_t const level_;
  Content const content_;
  mutable std::mutex mutex_;
  std::vector<unsigned char> bytes_;
  bool in_memory_ = false;
  mutable std::atomic<int32_t> fail_write_{0};
};

// A key item that asks for the kOfId payload of this id, size and level under `guid`.
MC_StuffPtr BytesKey(voredod::Guid const& guid, uint32_t id, uint32_t size, uint32_t level = 0);

// The item's payload when it is a BytesPayload, else null.
BytesPayload* BytesOf(MC_Stuff* stuff);

} // namespace mc_support
