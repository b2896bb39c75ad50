// Strings: the bytes-to-text form that goes into file names (base64, never "." or "-"),
// UTF-16 <-> UTF-8 at the OS boundary, and the number parsers that read file names back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Strings.h"

namespace {

using voredod::DecodeBinaryDataFromUTF8String;
using voredod::EncodeBinaryDataToUTF8String;
using voredod::UTF16to8;
using voredod::UTF8to16;

using Bytes = std::vector<unsigned char>;

std::string Encode(Bytes const& bytes) {
  std::string out = "stale";
  EncodeBinaryDataToUTF8String(bytes.data(), bytes.size(), out);
  return out;
}

// ---- base64 ---------------------------------------------------------------------------

TEST(Base64, KnownEncodingsForEveryPaddingLength) {
  struct Case {
    char const* bytes;
    char const* text;
  };
  Case const kCases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
  };
  for (auto const& c : kCases) {
    std::string const in = c.bytes;
    Bytes const bytes(in.begin(), in.end());
    EXPECT_EQ(Encode(bytes), c.text) << "length " << bytes.size();
    Bytes decoded = {0xEE};
    ASSERT_TRUE(DecodeBinaryDataFromUTF8String(c.text, decoded)) << c.text;
    EXPECT_EQ(decoded, bytes) << c.text;
  }
}

TEST(Base64, BytesThatEncodeToPlusAndSlashRoundTripWithoutDotOrDash) {
  EXPECT_EQ(Encode({0xFB, 0xFF, 0xBF}), "+/+/");

  // Every byte value, at every offset within a 3-byte group, for lengths 0..5 at the end.
  for (size_t extra = 0; extra <= 5; ++extra) {
    Bytes bytes;
    for (int v = 0; v < 256; ++v)
      bytes.push_back(static_cast<unsigned char>(v));
    for (size_t i = 0; i < extra; ++i)
      bytes.push_back(static_cast<unsigned char>(0xFF - i));
    std::string const text = Encode(bytes);
    EXPECT_EQ(text.find_first_of(".-"), std::string::npos) << text;
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    Bytes decoded;
    ASSERT_TRUE(DecodeBinaryDataFromUTF8String(text, decoded));
    EXPECT_EQ(decoded, bytes) << "length " << bytes.size();
  }
}

TEST(Base64, TextThatIsNotBase64IsRejectedAndLeavesNothing) {
  char const* const kInvalid[] = {
      "Zg=",      // length not a multiple of 4
      "Zg",       // unpadded
      "Z===",     // too much padding
      "====",     //
      "Zg=a",     // data after padding
      "Zg==Zm8=", // padding before the end
      "Zm.v",     //
      "Zm-v",     // the file name form of "/" must be turned back before decoding
      "Zm_v",     // the URL-safe alphabet is not ours
      "Zm v",     //
      "Zm9\n",    //
  };
  for (char const* text : kInvalid) {
    Bytes out = {1, 2, 3};
    EXPECT_FALSE(DecodeBinaryDataFromUTF8String(text, out)) << '"' << text << '"';
    EXPECT_TRUE(out.empty()) << '"' << text << '"';
  }
}

// ---- UTF-16 <-> UTF-8 -----------------------------------------------------------------

TEST(Utf, NonAsciiRoundTripsBothWays) {
  // e-acute, u-umlaut, two CJK ideographs, and an emoji that needs a surrogate pair.
  std::u16string const utf16 = u"caf\u00e9 \u00fcber \u4e2d\u6587 \U0001F600!";
  std::string const utf8 = "caf\xC3\xA9 \xC3\xBC"
                           "ber \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80!";
  EXPECT_EQ(UTF16to8(utf16), utf8);
  EXPECT_EQ(UTF8to16(utf8), utf16);
  EXPECT_EQ(UTF8to16(UTF16to8(utf16)), utf16);
  EXPECT_EQ(UTF8to16("\xF4\x8F\xBF\xBF"), u"\U0010FFFF"); // the last code point
  EXPECT_EQ(UTF8to16(""), u"");
  EXPECT_EQ(voredod::AsciiToUTF16("Disk Cache"), u"Disk Cache");
  EXPECT_EQ(voredod::AsciiToUTF16(nullptr), u"");
}

TEST(Utf, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    char const* what;
    std::string utf8;
  };
  Case const kCases[] = {
      {"stray continuation byte", "a\x80z"},
      {"byte never valid", "a\xFFz"},
      {"truncated 2-byte sequence", "a\xC3z"},
      {"truncated 3-byte sequence at the end", "a\xE4\xB8"},
      {"truncated 4-byte sequence at the end", "a\xF0\x9F\x98"},
      {"overlong slash", "a\xC0\xAFz"},
      {"overlong NUL", std::string("a\xC0\x80z", 4)},
      {"encoded surrogate", "a\xED\xA0\x80z"},
      {"beyond U+10FFFF", "a\xF4\x90\x80\x80z"},
      {"5-byte form", "a\xF8\x88\x80\x80\x80z"},
  };
  for (auto const& c : kCases) {
    std::u16string const out = UTF8to16(c.utf8);
    ASSERT_GE(out.size(), 2u) << c.what;
    EXPECT_EQ(out.front(), u'a') << c.what;
    bool const endsWithZ = c.utf8.back() == 'z';
    if (endsWithZ) {
      EXPECT_EQ(out.back(), u'z') << c.what;
    }
    // Between the valid ends only replacement characters: nothing decoded from the bad
    // bytes (no "/", no NUL, no lone surrogate) may slip through.
    size_t const end = out.size() - (endsWithZ ? 1 : 0);
    for (size_t i = 1; i < end; ++i)
      EXPECT_EQ(out[i], u'\uFFFD') << c.what << " at " << i;
    EXPECT_GT(end, 1u) << c.what << ": no replacement character";
  }
}

TEST(Utf, EachBadLeadByteIsReplacedAndDecodingResumesAtTheNextByte) {
  // A sequence that fails replaces only its first byte; the bytes after it are decoded
  // afresh, so a valid sequence right after a bad byte survives.
  struct Case {
    char const* what;
    std::string utf8;
    std::u16string utf16;
  };
  Case const kCases[] = {
      {"truncated 3-byte sequence", "a\xE4\xB8z", u"a\uFFFD\uFFFDz"},
      {"cut-off lead before a valid pair", "\xC3\xC3\xA9", u"\uFFFD\u00e9"},
      {"cut-off lead before an emoji", "\xE4\xB8\xF0\x9F\x98\x80", u"\uFFFD\uFFFD\U0001F600"},
      {"encoded surrogate", "a\xED\xA0\x80z", u"a\uFFFD\uFFFD\uFFFDz"},
      {"overlong NUL", std::string("\xC0\x80", 2), u"\uFFFD\uFFFD"},
      {"overlong 3-byte form", "\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (auto const& c : kCases)
    EXPECT_EQ(UTF8to16(c.utf8), c.utf16) << c.what;
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacters) {
  std::string const kReplacement = "\xEF\xBF\xBD";
  EXPECT_EQ(UTF16to8(std::u16string(1, char16_t(0xD83D))), kReplacement);
  EXPECT_EQ(UTF16to8(std::u16string(1, char16_t(0xDE00))), kReplacement);
  EXPECT_EQ(UTF16to8(std::u16string{char16_t(0xD83D), u'x'}), kReplacement + "x");
  EXPECT_EQ(UTF16to8(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}),
            kReplacement + kReplacement);
}

// ---- numbers --------------------------------------------------------------------------

template <class Fn>
void ExpectBadNumber(Fn parse, std::u16string const& text) {
  try {
    auto const value = parse(text);
    ADD_FAILURE() << '"' << UTF16to8(text) << "\" parsed as " << value;
  } catch (int code) {
    EXPECT_EQ(code, voredod::kHostErr_BadNumber) << UTF16to8(text);
  }
}

TEST(Numbers, StringToNumberReadsWholeDecimalTextInRange) {
  struct Case {
    char16_t const* text;
    int32_t value;
  };
  Case const kGood[] = {
      {u"0", 0},
      {u"42", 42},
      {u"-42", -42},
      {u"+7", 7},
      {u"007", 7},
      {u"-0", 0},
      {u"2147483647", 2147483647},
      {u"-2147483648", -2147483647 - 1},
  };
  for (auto const& c : kGood)
    EXPECT_EQ(voredod::StringToNumber(c.text), c.value) << UTF16to8(c.text);

  char16_t const* const kBad[] = {
      u"",    u"-",      u"+",      u"12a",        u"a12",         u" 1",
      u"1 ",  u"1.5",    u"0x10",   u"2147483648", u"-2147483649", u"99999999999999999999",
      u"--1", u"\uff11", u"\u0131", // full-width one; a letter whose low byte is '1'
  };
  for (char16_t const* text : kBad)
    ExpectBadNumber(voredod::StringToNumber, text);
}

TEST(Numbers, HexStringToNumberReadsHexDigitsOfEitherCase) {
  struct Case {
    char16_t const* text;
    uint32_t value;
  };
  Case const kGood[] = {
      {u"0", 0},
      {u"9", 9},
      {u"a", 10},
      {u"F", 15},
      {u"ff", 255},
      {u"Ff", 255},
      {u"7FFFFFFF", 0x7FFFFFFFu},
      {u"DEADBEEF", 0xDEADBEEFu},
      {u"FFFFFFFF", 0xFFFFFFFFu},
      {u"00000010", 16},
  };
  for (auto const& c : kGood)
    EXPECT_EQ(voredod::HexStringToNumber(c.text), c.value) << UTF16to8(c.text);

  char16_t const* const kBad[] = {
      u"",          u"g", u"0x1F", u"-1", u"+1", u" A", u"A ",
      u"100000000", // does not fit in 32 bits
      u"\u0141",    // low byte is 'A'
  };
  for (char16_t const* text : kBad)
    ExpectBadNumber(voredod::HexStringToNumber, text);
}

} // namespace
