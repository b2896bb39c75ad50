// Guid: the text form that names disk cache files must convert back exactly, text that is
// not a GUID must throw rather than yield some GUID, and CreateUnique must not repeat
// itself, also across threads.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Guid.h"
#include "Strings.h"

namespace {

using voredod::Guid;

std::string Narrow(std::u16string const& text) {
  return voredod::UTF16to8(text);
}

Guid CountingGuid() {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i)
    bytes[i] = static_cast<unsigned char>(i * 0x11);
  return Guid::FromBytes(bytes);
}

TEST(Guid, TextIsLowerCaseHexWithDashesAndConvertsBack) {
  // The bytes appear in order, so a file name sorts and splits the same on every machine.
  EXPECT_EQ(CountingGuid().AsString(), u"00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(Guid().AsString(), u"00000000-0000-0000-0000-000000000000");

  for (int i = 0; i < 100; ++i) {
    Guid const guid = Guid::CreateUnique();
    std::u16string const text = guid.AsString();
    ASSERT_EQ(text.size(), 36u);
    for (size_t at = 0; at < text.size(); ++at) {
      bool const dash = at == 8 || at == 13 || at == 18 || at == 23;
      char16_t const c = text[at];
      bool const lowerHex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
      ASSERT_TRUE(dash ? c == u'-' : lowerHex) << at << " in " << Narrow(text);
    }
    ASSERT_EQ(Guid::StringToGUID(text), guid) << Narrow(text);
  }
}

TEST(Guid, UpperCaseTextParsesToTheSameGuid) {
  EXPECT_EQ(Guid::StringToGUID(u"00112233-4455-6677-8899-AABBCCDDEEFF"), CountingGuid());
  EXPECT_EQ(Guid::StringToGUID(u"00112233-4455-6677-8899-aAbBcCdDeEfF"), CountingGuid());
}

TEST(Guid, TextThatIsNotAGuidThrowsTheBadTextCode) {
  std::u16string const kMalformed[] = {
      u"",
      u"00112233-4455-6677-8899-aabbccddeef",   // 35 characters
      u"00112233-4455-6677-8899-aabbccddeeff0", // 37 characters
      u"{00112233-4455-6677-8899-aabbccddeeff}",
      u"g0112233-4455-6677-8899-aabbccddeeff",      // not hex, first group
      u"00112233-4455-6677-8899-aabbccddeefg",      // not hex, last character
      u"00112233-4455-6677-88 9-aabbccddeeff",      // blank
      u"0011223-34455-6677-8899-aabbccddeeff",      // dash one place early
      u"00112233-44556-677-8899-aabbccddeeff",      // dash one place late
      u"00112233+4455-6677-8899-aabbccddeeff",      // another separator
      u"001122334455667788990aabbccddeeff000",      // 36 hex digits, no dashes
      u"00112233-4455-6677-8899-aabbccddee\u0146f", // low byte is 'F'
      u"00112233-4455-6677-8899-aabbccddee\uff46f", // full-width 'f'
      u"00112233\u012d4455-6677-8899-aabbccddeeff", // low byte is '-'
  };
  for (auto const& text : kMalformed) {
    try {
      Guid const parsed = Guid::StringToGUID(text);
      ADD_FAILURE() << "parsed \"" << Narrow(text) << "\" as " << Narrow(parsed.AsString());
    } catch (int code) {
      EXPECT_EQ(code, voredod::kHostErr_BadGuidText) << Narrow(text);
    }
  }
}

TEST(Guid, CreateUniqueGivesDistinctVersion4Guids) {
  // Each thread has its own engine: two threads must not start from the same seed.
  constexpr int kPerThread = 2000;
  std::vector<Guid> made[2];
  std::thread other([&] {
    for (int i = 0; i < kPerThread; ++i)
      made[1].push_back(Guid::CreateUnique());
  });
  for (int i = 0; i < kPerThread; ++i)
    made[0].push_back(Guid::CreateUnique());
  other.join();

  std::set<std::u16string> seen;
  for (auto const& list : made)
    for (Guid const& guid : list) {
      std::u16string const text = guid.AsString();
      EXPECT_TRUE(seen.insert(text).second) << "repeated " << Narrow(text);
      EXPECT_EQ(text[14], u'4') << Narrow(text); // version 4
      EXPECT_NE(std::u16string(u"89ab").find(text[19]), std::u16string::npos) << Narrow(text);
      EXPECT_FALSE(guid.IsNull());
    }
}

TEST(Guid, BytesRoundTrip) {
  Guid const guid = Guid::CreateUnique();
  unsigned char bytes[16];
  Guid::GuidToBytes(guid, bytes);
  EXPECT_EQ(Guid::FromBytes(bytes), guid);

  bytes[15] ^= 1;
  EXPECT_NE(Guid::FromBytes(bytes), guid);

  Guid::GuidToBytes(CountingGuid(), bytes);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(bytes[i], i * 0x11) << "byte " << i;
  EXPECT_TRUE(Guid().IsNull());
  EXPECT_FALSE(CountingGuid().IsNull());
}

} // namespace
