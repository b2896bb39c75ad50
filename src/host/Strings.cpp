/*
 * Converts text between ASCII, UTF-16 and UTF-8, parses decimal and hex numbers from UTF-16 text,
 * and encodes and decodes base64. UTF-16 to UTF-8 joins surrogate pairs and turns a lone surrogate
 * into U+FFFD. UTF-8 to UTF-16 copies ASCII runs in bulk and decodes other sequences one at a
 * time; an invalid sequence costs only its lead byte, which becomes U+FFFD. The number parsers
 * throw kHostErr_BadNumber on bad input, while base64 decoding returns false with its output
 * emptied.
 */
#include "Strings.h"

#include <limits>

namespace voredod {

// Each byte is widened as unsigned, so a byte at or above 0x80 becomes the code unit of the same
// value, not a negative one. Null text gives an empty string.
std::u16string AsciiToUTF16(char const* text) {
  std::u16string out;
  if (text)
    for (; *text; ++text)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

namespace {

// Picks one to four bytes by range. For example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9. The caller passes nothing above U+10FFFF.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Above the BMP, the code point less 0x10000 is split into ten high and ten low bits. For example,
// U+1F600 leaves 0xF600, which gives 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
void AppendUTF16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

} // namespace

std::string UTF16to8(std::u16string const& text) {
  std::string out;
  // Every code unit yields at least one byte, so the input size is a lower bound.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate joins only a low one right after it. Any other surrogate, high or low,
    // falls to the next branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = kReplacement;
    }
    AppendUTF8(out, c);
  }
  return out;
}

namespace {

// How many continuation bytes follow the lead byte `b`, or -1 for a byte that starts no
// sequence (a stray continuation byte, or a lead byte of a form UTF-8 never uses).
int ContinuationCount(unsigned char b) {
  return b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
}

// Decodes the sequence that starts at text[i] into *c. Returns its length in bytes, or 0
// when it is no valid sequence: cut short, a continuation byte missing, overlong, a
// surrogate, or beyond U+10FFFF. The caller then replaces only the lead byte, and the
// bytes after it are decoded afresh.
size_t DecodeUTF8(std::string const& text, size_t i, char32_t* c) {
  unsigned char const b = static_cast<unsigned char>(text[i]);
  int const extra = ContinuationCount(b);
  *c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  // For a single byte the +1 keeps the check true. For a longer sequence, every continuation byte
  // must lie inside the text. A lead of -1 fails here, and !ok is tested first below, so kMin is
  // never indexed with -1.
  bool ok = extra >= 0 && i + extra < text.size() + (extra == 0 ? 1 : 0);
  for (int k = 1; ok && k <= extra; ++k) {
    unsigned char const cb = static_cast<unsigned char>(text[i + k]);
    ok = (cb & 0xC0) == 0x80;
    *c = (*c << 6) | (cb & 0x3F);
  }
  // The smallest code point each length may carry. C0 80 decodes to 0, below 0x80, so it is
  // rejected as overlong.
  static char32_t const kMin[] = {0, 0x80, 0x800, 0x10000};
  if (!ok || *c < kMin[extra] || *c > 0x10FFFF || (*c >= 0xD800 && *c < 0xE000))
    return 0;
  return static_cast<size_t>(extra) + 1;
}

} // namespace

std::u16string UTF8to16(std::string const& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Most names are ASCII: a run of bytes below 0x80 is its own characters.
    size_t ascii = i;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80)
      ++ascii;
    if (ascii != i) {
      size_t const at = out.size();
      out.resize(at + (ascii - i));
      for (size_t k = 0; i < ascii; ++k, ++i)
        out[at + k] = static_cast<char16_t>(text[i]);
      continue;
    }
    char32_t c = 0;
    size_t const length = DecodeUTF8(text, i, &c);
    // Only the lead byte is consumed, so a valid sequence right after a broken one still decodes.
    if (length == 0) {
      AppendUTF16(out, kReplacement);
      ++i;
      continue;
    }
    AppendUTF16(out, c);
    i += length;
  }
  return out;
}

// An optional sign comes first. Empty text or a bare sign throws.
int32_t StringToNumber(std::u16string const& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
    negative = text[i++] == u'-';
  if (i == text.size())
    throw kHostErr_BadNumber;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9')
      throw kHostErr_BadNumber;
    value = value * 10 + (text[i] - u'0');
    // Capping the value at 2^31 during the loop keeps the int64 from overflowing. That cap admits
    // "-2147483648", while "2147483648" is rejected after the sign is applied.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      throw kHostErr_BadNumber;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<int32_t>::max())
    throw kHostErr_BadNumber;
  return static_cast<int32_t>(value);
}

uint32_t HexStringToNumber(std::u16string const& text) {
  // At most eight digits, so the shifts never lose bits: "FFFFFFFF" gives 4294967295. No sign or
  // prefix is accepted.
  if (text.empty() || text.size() > 8)
    throw kHostErr_BadNumber;
  uint32_t value = 0;
  for (char16_t c : text) {
    uint32_t digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      throw kHostErr_BadNumber;
    value = (value << 4) | digit;
  }
  return value;
}

namespace {
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}
} // namespace

// Three bytes become four characters. A short last group is padded with '=', so one byte gives two
// characters plus "==". An empty input gives an empty string.
void EncodeBinaryDataToUTF8String(unsigned char const* bytes, size_t length, std::string& out) {
  out.clear();
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    uint32_t chunk = uint32_t{bytes[i]} << 16;
    if (i + 1 < length)
      chunk |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < length)
      chunk |= bytes[i + 2];
    out.push_back(kBase64[(chunk >> 18) & 63]);
    out.push_back(kBase64[(chunk >> 12) & 63]);
    out.push_back(i + 1 < length ? kBase64[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? kBase64[chunk & 63] : '=');
  }
}

bool DecodeBinaryDataFromUTF8String(std::string const& text, std::vector<unsigned char>& out) {
  out.clear();
  if (text.size() % 4 != 0)
    return false;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool const last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char const c = text[i + k];
      // '=' is allowed only in the last group, at its third or fourth place, and nothing but '='
      // may follow it. So "AB=C" and "A==B" fail.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
        out.clear();
        return false;
      }
    }
    uint32_t const chunk =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<unsigned char>(chunk >> 16));
    // Each '=' drops one trailing byte of the group. With two '=' only the first byte is kept.
    if (pad < 2)
      out.push_back(static_cast<unsigned char>(chunk >> 8));
    if (pad < 1)
      out.push_back(static_cast<unsigned char>(chunk));
  }
  return true;
}

} // namespace voredod
