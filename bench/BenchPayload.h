// The benchmarks' payload: real bytes of a pattern, read back into freshly allocated memory
// as a payload that owns its memory does. No GoogleTest in it, so every benchmark program
// can use it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <ByteStreams.h>
#include <MC.h>

namespace mc_bench {

// Pseudo-random bytes of a size, made once per size: the payloads' content and what the
// floors write.
inline std::vector<unsigned char> const& Pattern(uint32_t size) {
  static std::mutex mutex;
  static std::map<uint32_t, std::vector<unsigned char>> patterns;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, made] = patterns.try_emplace(size);
  if (made) {
    it->second.resize(size);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    for (uint32_t i = 0; i < size; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&it->second[i], &x, std::min<uint32_t>(8, size - i));
    }
  }
  return it->second;
}

// A payload holding `size` bytes of Pattern(size). Identical to a key of the same id and
// size. Write writes the bytes; Read reads them into a freshly allocated vector, as a
// payload that owns its memory does.
class BytesPayload final : public MC_StuffData {
public:
  static constexpr char const* kMatchname = "BenchBytes";

  BytesPayload(uint32_t id, uint32_t size, bool filled) : id_(id), size_(size) {
    if (filled) {
      bytes_ = Pattern(size);
      in_memory_ = true;
    }
  }
  static void Register() {
    MC_StuffData::RegisterFactory(kMatchname, [](Header const& h) -> MC_StuffDataPtr {
      voredod::IMemoryByteStream in(h);
      uint32_t const id = in.ReadUInt32();
      uint32_t const size = in.ReadUInt32();
      return new BytesPayload(id, size, /*filled=*/false);
    });
  }
  static Header HeaderOf(uint32_t id, uint32_t size) {
    voredod::OMemoryByteStream out;
    out.WriteUInt32(id);
    out.WriteUInt32(size);
    return out.TakeBytes();
  }
  bool HoldsPattern() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_memory_ && bytes_ == Pattern(size_);
  }

  bool IdenticalRequest(MC_StuffData const* other) const override {
    auto const* key = dynamic_cast<BytesPayload const*>(other);
    return key && key->id_ == id_ && key->size_ == size_;
  }
  bool CanSatisfyRequest(MC_StuffData const* other) const override {
    return IdenticalRequest(other);
  }
  uint32_t GetApproximateMemorySize() const override { return size_; }
  bool PurgeIfPossible() override {
    std::vector<unsigned char> gone; // freed after the mutex is released
    std::lock_guard<std::mutex> lock(mutex_);
    if (!in_memory_)
      return false;
    in_memory_ = false;
    gone.swap(bytes_);
    return true;
  }
  bool IsInMemory() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_memory_;
  }
  bool CanDiskCache() const override { return true; }
  char const* GetSubclassMatchname() const override { return kMatchname; }
  void GetHeader(Header& header) const override { header = HeaderOf(id_, size_); }
  void Write(voredod::OByteStream& out) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    out.Write(bytes_.data(), bytes_.size());
  }
  void Read(voredod::IByteStream& in) override {
    std::vector<unsigned char> bytes(size_);
    in.Read(bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ = std::move(bytes);
    in_memory_ = true;
  }

private:
  uint32_t const id_;
  uint32_t const size_;
  mutable std::mutex mutex_;
  std::vector<unsigned char> bytes_;
  bool in_memory_ = false;
};

} // namespace mc_bench
