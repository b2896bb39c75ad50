// The shared tier's envelope. See MC_SharedTierEnvelope.h.
#include "MC_SharedTierEnvelope.h"

#include <cstring>

#include <xxhash.h>

namespace {

// A value whose first eight bytes differ from these, such as one of an older format, is refused as
// kDamaged before any other field is read.
constexpr unsigned char kMagic[8] = {'M', 'C', 'S', 'H', 'A', 'R', 'E', '2'};

// Stores the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00 00 00 00
// 00.
void PutLE64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<unsigned char>(v >> (8 * i));
}
// The inverse of PutLE64: it reads from p[7] down to p[0], so p[0] ends up as the lowest byte.
uint64_t GetLE64(unsigned char const* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}
uint64_t KeyHash(std::string_view key) {
  return XXH3_64bits(key.data(), key.size());
}

} // namespace

void MCp_EncodeEnvelopeHeader(unsigned char out[kMCp_EnvelopeHeaderSize], std::string_view key,
                              unsigned char const* content, uint64_t length) {
  // Layout: magic at offset 0, content length at 8, content checksum at 16, key hash at 24.
  std::memcpy(out, kMagic, sizeof kMagic);
  PutLE64(out + 8, length);
  PutLE64(out + 16, XXH3_64bits(content, length));
  PutLE64(out + 24, KeyHash(key));
}

MCp_EnvelopeCheck MCp_CheckEnvelopeHeader(unsigned char const* header, uint64_t valueLength,
                                          uint64_t largestContent, std::string_view key,
                                          uint64_t* contentLength) {
  // The length test comes first, so a value shorter than the header is refused before any of the
  // header's 32 bytes are read.
  if (valueLength < kMCp_EnvelopeHeaderSize || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return MCp_EnvelopeCheck::kDamaged;
  uint64_t const length = GetLE64(header + 8);
  // The announced length must match the bytes actually present, and the subtraction cannot wrap
  // because valueLength is at least 32 here: a 1000-byte value must announce 968.
  if (length != valueLength - kMCp_EnvelopeHeaderSize)
    return MCp_EnvelopeCheck::kDamaged;
  // The key is checked before the size, so a value stored under another key reads as kOtherKey
  // even when it is also too large.
  if (GetLE64(header + 24) != KeyHash(key))
    return MCp_EnvelopeCheck::kOtherKey;
  if (length > largestContent)
    return MCp_EnvelopeCheck::kTooLarge;
  *contentLength = length;
  return MCp_EnvelopeCheck::kOk;
}

bool MCp_CheckEnvelopeContent(unsigned char const* header, unsigned char const* content,
                              uint64_t length) {
  // Kept apart from the header check so a caller can check the header, then read the content, then
  // check it.
  return GetLE64(header + 16) == XXH3_64bits(content, length);
}

MCp_EnvelopeCheck MCp_OpenEnvelope(unsigned char const* value, uint64_t valueLength,
                                   uint64_t largestContent, std::string_view key,
                                   unsigned char const** content, uint64_t* length) {
  uint64_t contentLength = 0;
  MCp_EnvelopeCheck const check =
      MCp_CheckEnvelopeHeader(value, valueLength, largestContent, key, &contentLength);
  if (check != MCp_EnvelopeCheck::kOk)
    return check;
  unsigned char const* const start = value + kMCp_EnvelopeHeaderSize;
  if (!MCp_CheckEnvelopeContent(value, start, contentLength))
    return MCp_EnvelopeCheck::kDamaged;
  *content = start;
  *length = contentLength;
  return MCp_EnvelopeCheck::kOk;
}
