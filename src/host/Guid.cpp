/*
 * Creates, parses, formats and compares 128-bit identifiers held as 16 raw bytes. Random ones come
 * from a 64-bit Mersenne Twister that each thread seeds once from std::random_device, so no lock
 * is needed between threads. The text form is 36 characters of hex with dashes at 8, 13, 18 and
 * 23; StringToGUID reads hex in either case and AsString writes lower case.
 */
#include "Guid.h"

#include <random>

#include "Strings.h"

namespace voredod {

namespace {

std::mt19937_64& ThreadEngine() {
  thread_local std::mt19937_64 engine([] {
    std::random_device rd;
    // Eight draws from the device give the engine more seed state than a single 32-bit value
    // would.
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return engine;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9')
    return c - u'0';
  if (c >= u'a' && c <= u'f')
    return c - u'a' + 10;
  if (c >= u'A' && c <= u'F')
    return c - u'A' + 10;
  return -1;
}

bool IsDashPosition(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

Guid Guid::CreateUnique() {
  auto& engine = ThreadEngine();
  uint64_t const hi = engine();
  uint64_t const lo = engine();
  Guid g;
  // Each 64-bit draw is copied in the machine's byte order, so byte 0 is the low byte of `hi` on a
  // little-endian host.
  std::memcpy(g.bytes_, &hi, 8);
  std::memcpy(g.bytes_ + 8, &lo, 8);
  g.bytes_[6] = static_cast<unsigned char>((g.bytes_[6] & 0x0F) | 0x40); // version 4
  // Keeps the low six bits and sets the top two to 10; for example 0xFF becomes 0xBF.
  g.bytes_[8] = static_cast<unsigned char>((g.bytes_[8] & 0x3F) | 0x80); // RFC 4122 variant
  return g;
}

Guid Guid::FromBytes(unsigned char const in[16]) {
  Guid g;
  std::memcpy(g.bytes_, in, 16);
  return g;
}

Guid Guid::StringToGUID(std::u16string const& text) {
  if (text.size() != 36)
    throw kHostErr_BadGuidText;
  Guid g;
  size_t byte = 0;
  // `i` steps by 1 over a dash and by 2 over a hex pair; because the dashes fall between pairs,
  // the last pair starts at 34 and text[i + 1] stays in range, and the 32 digits fill exactly 16
  // bytes.
  for (size_t i = 0; i < 36;) {
    if (IsDashPosition(i)) {
      if (text[i] != u'-')
        throw kHostErr_BadGuidText;
      ++i;
      continue;
    }
    int const hi = HexDigit(text[i]);
    int const lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0)
      throw kHostErr_BadGuidText;
    g.bytes_[byte++] = static_cast<unsigned char>((hi << 4) | lo);
    i += 2;
  }
  return g;
}

std::u16string Guid::AsString() const {
  static char const kHex[] = "0123456789abcdef";
  // Filled in place: every cache file name the scan checks is formed with one.
  std::u16string out(36, u'-');
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    // Before bytes 4, 6, 8 and 10 one slot is skipped; it still holds the '-' it was filled with,
    // which puts the dashes at 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      ++at; // the dash
    out[at++] = static_cast<char16_t>(kHex[bytes_[i] >> 4]);
    out[at++] = static_cast<char16_t>(kHex[bytes_[i] & 15]);
  }
  return out;
}

bool Guid::IsNull() const {
  for (unsigned char b : bytes_)
    if (b)
      return false;
  return true;
}

} // namespace voredod
