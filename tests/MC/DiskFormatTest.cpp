// Disk cache file names: forming them, parsing them back, and the files the writer makes.
#include <fstream>
#include <iterator>
#include <random>

#include <MC_DiskCacheFormat.h>

#include "DiskFixture.h"
#include "ThrownCode.h"

namespace {

using mc_test::ThrownCode;

using mc_test::BytesPayload;
using Bytes = std::vector<unsigned char>;

// A fixed GUID lets the expected names be written out in full. The first two characters of its
// text, "3f", are the subfolder name that the first test checks.
voredod::Guid const kGuid = voredod::Guid::StringToGUID(u"3f2504e0-4f89-41d3-9a0c-0305e82c3301");

// Builds a name whose matchname is always "Bytes". The GUID defaults to kGuid, and the round-trip
// test passes a fresh one for each header.
MCp_DiskCacheName Fields(uint32_t version, Bytes header, voredod::Guid guid = kGuid) {
  MCp_DiskCacheName name;
  name.guid = guid;
  name.matchname = "Bytes";
  name.version = version;
  name.header = std::move(header);
  return name;
}

TEST(DiskFormat, NameJoinsGuidMatchnameHexVersionAndHeaderText) {
  struct Case {
    uint32_t version;
    Bytes header;
    char const* name;
  };
  // Each name is the GUID, the matchname, the version, the header text and "kxcache", joined by
  // dots. The version is written in uppercase hex without leading zeros: 0x1A2B gives "1A2B", and
  // 0 gives "0". An empty header leaves an empty field, which is why the first case has two dots
  // in a row.
  Case const cases[] = {
      {0x1A2B, {}, "3f2504e0-4f89-41d3-9a0c-0305e82c3301.Bytes.1A2B..kxcache"},
      {0, {1, 2, 3}, "3f2504e0-4f89-41d3-9a0c-0305e82c3301.Bytes.0.AQID.kxcache"},
      {0x7FFFFFFF,
       {0xFF, 0xFF, 0xFF},
       "3f2504e0-4f89-41d3-9a0c-0305e82c3301.Bytes.7FFFFFFF.----.kxcache"},
      {0xABCDEF, {0xFB, 0xFF}, "3f2504e0-4f89-41d3-9a0c-0305e82c3301.Bytes.ABCDEF.+-8=.kxcache"},
      {0xFFFFFFFF, {0}, "3f2504e0-4f89-41d3-9a0c-0305e82c3301.Bytes.FFFFFFFF.AA==.kxcache"},
  };
  for (Case const& c : cases) {
    std::u16string const name = Fields(c.version, c.header).Format();
    EXPECT_EQ(voredod::UTF16to8(name), c.name);
    // The subfolder name comes from the formatted name alone. It is "3f" in every case, because
    // all cases share kGuid.
    EXPECT_EQ(MCp_DiskCacheSubfolderName(name), u"3f");
  }
}

TEST(DiskFormat, ParsingRestoresEveryFieldByteForByte) {
  // The fixed headers cover an empty header, repeated 0xFF bytes, a single byte and all zeros. The
  // header built next holds every byte value 0 to 255 once.
  std::vector<Bytes> headers = {{}, {0xFF, 0xFF, 0xFF}, {0xFB, 0xFF}, {0x3F}, {0, 0, 0, 0}};
  Bytes all(256);
  for (int i = 0; i < 256; ++i)
    all[i] = static_cast<unsigned char>(i);
  headers.push_back(all);
  // Seed 7 makes the fifty random headers the same on every run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int i = 0; i < 50; ++i) {
    // random() % 40 gives each random header a length from 0 to 39 bytes.
    Bytes h(random() % 40);
    for (auto& b : h)
      b = static_cast<unsigned char>(random());
    headers.push_back(h);
  }
  for (Bytes const& header : headers) {
    // Each header gets its own CreateUnique GUID, so the GUID field is round-tripped with varied
    // text as well.
    MCp_DiskCacheName const written = Fields(0x1A2B, header, voredod::Guid::CreateUnique());
    std::u16string const name = written.Format();
    // Parse is given the version the name was written with, so it accepts the name rather than
    // throwing MC_Err_WrongVersion.
    MCp_DiskCacheName const read = MCp_DiskCacheName::Parse(name, 0x1A2B);
    EXPECT_EQ(read.guid, written.guid);
    EXPECT_EQ(read.matchname, "Bytes");
    EXPECT_EQ(read.version, 0x1A2Bu);
    // The formatted name is printed on failure, showing the text that did not parse back to the
    // same bytes.
    EXPECT_EQ(read.header, header) << voredod::UTF16to8(name);
    // The temporary name parses alike; only the extension tells them apart.
    EXPECT_EQ(MCp_DiskCacheName::Parse(name + u".tmp", 0x1A2B).header, header);
  }
}

// The version number sits in bits 26-29 (its upper four bits) and 19-21 (its lower three)
// of the application version word; the other bits of the word are not part of it.
TEST(DiskFormat, VersionNumberPacksIntoItsBitsOfTheWordAndBack) {
  struct Case {
    uint32_t number;
    uint32_t word;
  };
  // Worked example for 17 (binary 10001). Its upper four bits, 17 >> 3 = 2, go to bit 26. Its
  // lower three bits, 17 & 7 = 1, go to bit 19. The value 127 fills both fields, giving 15 and 7.
  Case const cases[] = {{0, 0},
                        {1, 1u << 19},
                        {7, 7u << 19},
                        {8, 1u << 26},
                        {17, (2u << 26) | (1u << 19)},
                        {127, (15u << 26) | (7u << 19)}};
  for (Case const& c : cases) {
    EXPECT_EQ(MCp_PackVersionNumber(c.number), c.word) << c.number;
    EXPECT_EQ(MCp_UnpackVersionNumber(c.word), c.number) << c.number;
  }
  // Every bit outside the two fields. Packing must leave these clear, and unpacking must ignore
  // them.
  uint32_t const otherBits = ~((15u << 26) | (7u << 19));
  // All 128 numbers from 0 to 127 fit in the seven bits. Each is unpacked from a word that has
  // every other bit set, so stray bits cannot leak into the result.
  for (uint32_t number = 0; number < 128; ++number) {
    uint32_t const word = MCp_PackVersionNumber(number);
    EXPECT_EQ(word & otherBits, 0u) << number;
    EXPECT_EQ(MCp_UnpackVersionNumber(word | otherBits), number) << number;
  }
}

TEST(DiskFormat, NamesThatDoNotParseThrowTheirCode) {
  std::u16string const guid = kGuid.AsString();
  struct Case {
    std::u16string name;
    int32_t code;
  };
  // "1A2C" and "0" differ from the expected 0x1A2B and give MC_Err_WrongVersion. A non-hex
  // version, an empty version and a '*' in the header field all give kHostErr_BadNumber. Text that
  // is not a GUID gives kHostErr_BadGuidText.
  Case const cases[] = {
      {guid + u".Bytes.1A2C.AQID.kxcache", MC_Err_WrongVersion},
      {guid + u".Bytes.0.AQID.kxcache", MC_Err_WrongVersion},
      {guid + u".Bytes.1a2b.AQID.kxcache", 0}, // hex digits in either case
      {guid + u".Bytes.XYZ.AQID.kxcache", voredod::kHostErr_BadNumber},
      {guid + u".Bytes..AQID.kxcache", voredod::kHostErr_BadNumber},
      {u"not-a-guid.Bytes.1A2B.AQID.kxcache", voredod::kHostErr_BadGuidText},
      {guid + u".Bytes.1A2B.A*ID.kxcache", voredod::kHostErr_BadNumber},
  };
  // Each name is parsed against version 0x1A2B and printed on failure.
  for (Case const& c : cases)
    EXPECT_EQ(ThrownCode([&] { MCp_DiskCacheName::Parse(c.name, 0x1A2B); }), c.code)
        << voredod::UTF16to8(c.name);
}

// A payload whose header is whatever the test gives it.
class HeaderPayload : public BytesPayload {
public:
  // The header is stored as given, and GetHeader returns it unchanged, so the file name carries
  // exactly these bytes.
  HeaderPayload(uint32_t id, uint32_t size, Bytes header)
      : BytesPayload(id, size), header_(std::move(header)) {}
  void GetHeader(Header& header) const override { header = header_; }

private:
  Bytes header_;
};

class DiskFormatFiles : public mc_test::DiskTest {};

TEST_F(DiskFormatFiles, WrittenFileLiesInItsSubfolderUnderItsNameWithThePayloadBytesOnly) {
  // The top bit of the application version is not part of it.
  Bag()->SetDiskCacheInfo(voredod::Dir(Root()), kLimitMB, 0x80001A2Bu);
  ASSERT_EQ(Bag()->GetAppVersion(), 0x1A2Bu);
  // The five-byte header's expected text, "----+-8=", is the three-byte 0xFF case's text followed
  // by the 0xFB 0xFF case's text from the first test.
  std::vector<Bytes> const headers = {{}, {0xFF, 0xFF, 0xFF, 0xFB, 0xFF}};
  uint32_t id = 1;
  for (Bytes const& header : headers) {
    // IDs 1 and 2 give sizes 5001 and 5002, so each file's expected content differs.
    MC_StuffPtr const stuff(new MC_Stuff(new HeaderPayload(id, 5000 + id, header)));
    stuff->AddToBagAndSortDir(Bag(), Zero());
    WriteNow(stuff);
    ASSERT_TRUE(stuff->IsOnDisk());

    voredod::File const file = stuff->GetDiskCacheFile();
    std::string const name = voredod::UTF16to8(file.GetName());
    // The file lies in the cache folder, in a subfolder named by the first two characters of the
    // item's GUID text.
    EXPECT_EQ(file.GetDir(), voredod::Dir(Folder(), stuff->GetGuid().AsString().substr(0, 2)));
    // The version field reads "1A2B", not "80001A2B", because the stored application version has
    // lost its top bit.
    EXPECT_EQ(name, voredod::UTF16to8(stuff->GetGuid().AsString()) + ".Bytes.1A2B." +
                        (header.empty() ? "" : "----+-8=") + ".kxcache");
    MCp_DiskCacheName const parsed = MCp_DiskCacheName::Parse(file.GetName(), 0x1A2B);
    EXPECT_EQ(parsed.guid, stuff->GetGuid());
    EXPECT_EQ(parsed.header, header);

    // The file is read raw in binary mode. Its content must equal the payload's bytes alone, since
    // the header is carried in the name, not in the file.
    std::ifstream in(voredod::UTF16to8(file.FullPath()), std::ios::binary);
    Bytes const content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(content, BytesPayload::Expected(id, 5000 + id));
    // After a completed write, no temporary file with the ".tmp" suffix remains beside the final
    // one.
    EXPECT_FALSE(voredod::File(file.GetDir(), file.GetName() + u".tmp").Exists());
    ++id;
  }
  // Exactly one file exists per item written, with nothing else below the folder.
  EXPECT_EQ(FilesOnDisk().size(), headers.size());
}

} // namespace
