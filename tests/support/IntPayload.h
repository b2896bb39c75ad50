// A small payload for tests: an integer value and an in-memory flag. Identical when the
// values are equal; satisfying when its value is at least the key's; 1024 bytes; purging
// clears the flag and tells whether it was set. Purges and destruction can lower a metered
// memory figure that the tests install as the host's memory statistic.
#pragma once

#include <atomic>
#include <cstdint>

#include <HostTestControls.h>
#include <MC.h>

namespace mc_test {

// The memory figure the payloads meter: each in-memory payload counts its size.
class MemoryMeter {
public:
  static std::atomic<int64_t>& Bytes() {
    static std::atomic<int64_t> bytes{0};
    return bytes;
  }
  static void Publish() { host_test::SetMemoryStat(Bytes().load()); }
};

class IntPayload : public MC_StuffData {
public:
  explicit IntPayload(int value, bool metered = false) : value_(value), metered_(metered) {
    if (metered_)
      MemoryMeter::Bytes() += kBytes;
  }
  ~IntPayload() override { DropMemory(); }

  static constexpr uint32_t kBytes = 1024;
  int Value() const { return value_; }

  bool IdenticalRequest(MC_StuffData const* other) const override {
    auto const* key = dynamic_cast<IntPayload const*>(other);
    return key && key->value_ == value_;
  }
  bool CanSatisfyRequest(MC_StuffData const* other) const override {
    auto const* key = dynamic_cast<IntPayload const*>(other);
    return key && value_ >= key->value_;
  }
  uint32_t GetApproximateMemorySize() const override { return kBytes; }
  bool PurgeIfPossible() override { return DropMemory(); }
  bool IsInMemory() const override { return in_memory_.load(); }

private:
  bool DropMemory() {
    bool const was = in_memory_.exchange(false);
    if (was && metered_) {
      MemoryMeter::Bytes() -= kBytes;
      MemoryMeter::Publish();
    }
    return was;
  }

  int const value_;
  bool const metered_;
  std::atomic<bool> in_memory_{true};
};

// A payload that overrides nothing but what it must.
class BarePayload : public MC_StuffData {
public:
  uint32_t GetApproximateMemorySize() const override { return 16; }
  bool PurgeIfPossible() override { return in_memory_.exchange(false); }
  bool IsInMemory() const override { return in_memory_.load(); }

private:
  std::atomic<bool> in_memory_{true};
};

inline MC_StuffPtr MakeItem(int value, bool metered = false) {
  return new MC_Stuff(new IntPayload(value, metered));
}

// A key item for `value` in the group of `guid`.
inline MC_StuffPtr MakeKey(int value, voredod::Guid const& guid) {
  MC_StuffPtr key(new MC_Stuff(new IntPayload(value)));
  key->SetGuid(guid);
  return key;
}

inline IntPayload const* PayloadOf(MC_Stuff const& stuff) {
  return dynamic_cast<IntPayload const*>(stuff.GetData());
}

} // namespace mc_test
