/*
 * Implements a test payload whose bytes are either generated from its id and level or copied from
 * a pattern cached once per size for the whole process. HeaderOf writes the id, the size and any
 * nonzero level. MakeFromHeader, behind the two registered factories, parses that header back into
 * an empty payload, which gets its bytes only through Read. Request matching first requires the
 * same content, id and size, then compares levels. A per-object mutex guards the bytes and the
 * in-memory flag across Read, Write, purge and the checks.
 */
#include "BytesPayload.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <ByteStreams.h>

namespace mc_support {

namespace {

// Builds an unfilled payload from a file header, so it holds no bytes until Read is called on it.
MC_StuffDataPtr MakeFromHeader(MC_StuffData::Header const& h, BytesPayload::Content content) {
  voredod::IMemoryByteStream in(h);
  uint32_t const id = in.ReadUInt32();
  uint32_t const size = in.ReadUInt32();
  // HeaderOf leaves out a zero level, so an 8-byte header means level 0 and only a header of 12
  // bytes or more carries one.
  uint32_t const level = h.size() >= 12 ? in.ReadUInt32() : 0;
  return new BytesPayload(id, size, /*filled=*/false, level, content);
}

} // namespace

BytesPayload::BytesPayload(uint32_t id, uint32_t size, bool filled, uint32_t level, Content content)
    : id_(id), size_(size), level_(level), content_(content) {
  if (filled) {
    // A kPattern payload copies the shared pattern into its own vector, so purging it leaves the
    // cached pattern untouched.
    bytes_ = content_ == Content::kOfId ? Expected(id_, size_, level_) : Pattern(size_);
    in_memory_ = true;
  }
}

void BytesPayload::Register() {
  MC_StuffData::RegisterFactory(kMatchname,
                                [](Header const& h) { return MakeFromHeader(h, Content::kOfId); });
  MC_StuffData::RegisterFactory(
      kPatternMatchname, [](Header const& h) { return MakeFromHeader(h, Content::kPattern); });
}

MC_StuffData::Header BytesPayload::HeaderOf(uint32_t id, uint32_t size, uint32_t level) {
  voredod::OMemoryByteStream out;
  out.WriteUInt32(id);
  out.WriteUInt32(size);
  if (level != 0)
    out.WriteUInt32(level);
  return out.TakeBytes();
}

std::vector<unsigned char> BytesPayload::Expected(uint32_t id, uint32_t size, uint32_t level) {
  std::vector<unsigned char> bytes(size);
  // Different ids and levels start the generator from different states. For id 0 and level 0, x
  // starts at 1. The first step gives 1103527590, and bits 16 to 23 of it give the first byte,
  // 198.
  uint32_t x = id * 2654435761u + 1 + level * 0x9E3779B9u;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return bytes;
}

std::vector<unsigned char> const& BytesPayload::Pattern(uint32_t size) {
  static std::mutex mutex;
  static std::map<uint32_t, std::vector<unsigned char>> patterns;
  std::lock_guard<std::mutex> lock(mutex);
  // Map nodes never move, and this code never erases one, so the returned reference stays valid
  // after the lock is released and other sizes are added.
  auto [it, made] = patterns.try_emplace(size);
  if (made) {
    it->second.resize(size);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    // One xorshift step per 8 bytes, copied in host byte order, with the last copy cut short: a
    // size of 10 takes 8 bytes, then 2.
    for (uint32_t i = 0; i < size; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&it->second[i], &x, std::min<uint32_t>(8, size - i));
    }
  }
  return it->second;
}

bool BytesPayload::HoldsExpectedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_memory_)
    return false;
  return content_ == Content::kOfId ? bytes_ == Expected(id_, size_, level_)
                                    : bytes_ == Pattern(size_);
}

BytesPayload const* BytesPayload::SameRequest(MC_StuffData const* other) const {
  auto const* key = dynamic_cast<BytesPayload const*>(other);
  // A failed dynamic_cast yields null, so data of any other class never matches.
  return key && key->content_ == content_ && key->id_ == id_ && key->size_ == size_ ? key : nullptr;
}

bool BytesPayload::IdenticalRequest(MC_StuffData const* other) const {
  BytesPayload const* const key = SameRequest(other);
  return key && key->level_ == level_;
}

bool BytesPayload::CanSatisfyRequest(MC_StuffData const* other) const {
  BytesPayload const* const key = SameRequest(other);
  // A request for level 1 is satisfied by a payload of level 2 of the same id and size, but is not
  // identical to it.
  return key && key->level_ <= level_;
}

bool BytesPayload::PurgeIfPossible() {
  std::vector<unsigned char> gone; // freed after the mutex is released
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_memory_)
    return false;
  in_memory_ = false;
  // The swap leaves bytes_ empty, and gone, declared before the lock_guard, is destroyed after it.
  gone.swap(bytes_);
  return true;
}

bool BytesPayload::IsInMemory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_memory_;
}

char const* BytesPayload::GetSubclassMatchname() const {
  return content_ == Content::kOfId ? kMatchname : kPatternMatchname;
}

void BytesPayload::GetHeader(Header& header) const {
  header = HeaderOf(id_, size_, level_);
}

void BytesPayload::Write(voredod::OByteStream& out) const {
  ++const_cast<BytesPayload*>(this)->writes;
  // exchange(0) makes the failure one-shot; the write is counted, and the code is thrown before
  // anything is written.
  if (int32_t const code = fail_write_.exchange(0))
    throw code;
  std::lock_guard<std::mutex> lock(mutex_);
  out.Write(bytes_.data(), bytes_.size());
}

void BytesPayload::Read(voredod::IByteStream& in) {
  ++reads;
  // The bytes are read into a local vector outside the lock; if in.Read throws, bytes_ and
  // in_memory_ stay as they were.
  std::vector<unsigned char> bytes(size_);
  in.Read(bytes.data(), bytes.size());
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_ = std::move(bytes);
  in_memory_ = true;
}

MC_StuffPtr BytesKey(voredod::Guid const& guid, uint32_t id, uint32_t size, uint32_t level) {
  // The key is made unfilled, so it holds no bytes and is not in memory.
  MC_StuffPtr const key(new MC_Stuff(new BytesPayload(id, size, /*filled=*/false, level)));
  key->SetGuid(guid);
  return key;
}

BytesPayload* BytesOf(MC_Stuff* stuff) {
  return dynamic_cast<BytesPayload*>(stuff->GetData());
}

} // namespace mc_support
