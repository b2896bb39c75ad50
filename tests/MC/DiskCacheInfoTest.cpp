// The public view of the disk cache (MC_DiskCacheInfo.h) against what the cache does: the
// folder it names is the folder SetDiskCacheInfo makes, and a name parses to what the
// start-up scan makes of the file.
#include <MC_DiskCacheFormat.h>

#include "DiskFixture.h"

namespace {

using mc_test::BytesPayload;
using Bytes = std::vector<unsigned char>;

class DiskCacheInfoTest : public mc_test::DiskTest {};

// The machine's name comes from the host's real setting (U_SetComputerName), with the
// characters a file name cannot hold replaced; nothing is made before SetDiskCacheInfo.
TEST_F(DiskCacheInfoTest, FolderIsTheOneSetDiskCacheInfoMakes) {
  U_SetComputerName(u"Node/7:b");
  voredod::Dir const root(Root());
  voredod::Dir const folder = MC_GetDiskCacheFolder(root, voredod::UTF8to16(kVersionText));
  EXPECT_EQ(MC_GetMachineFolderName(), u"Disk Cache - Node-7-b.noindex");
  EXPECT_EQ(folder.GetName(), MC_GetMachineFolderName());
  EXPECT_FALSE(folder.Exists()) << "naming the folder made it";
  Bag()->SetDiskCacheInfo(root, kLimitMB, kAppVersion);
  EXPECT_EQ(Folder(), folder);
  EXPECT_TRUE(folder.Exists());
  EXPECT_EQ(MC_GetDiskCacheProductFolder(root), folder.GetParent().GetParent());
  EXPECT_EQ(MC_GetDiskCacheProductFolder(root).FullPath(), Root() + u"/Nerad/Ostrafex");
}

TEST_F(DiskCacheInfoTest, NamesParseAsTheScanReadsThem) {
  voredod::Guid const guid = voredod::Guid::CreateUnique();
  MCp_DiskCacheName fields;
  fields.guid = guid;
  fields.matchname = "Bytes";
  fields.version = kAppVersion & 0x7FFFFFFFu;
  fields.header = {1, 2, 3, 0xFF};
  std::u16string const finished = fields.Format();
  fields.version ^= 0x80000; // another version number
  std::u16string const otherVersion = fields.Format();
  // The fields up to the header text: a damaged header is then the only thing wrong.
  std::u16string const upToHeader = finished.substr(0, finished.rfind(u'.', finished.size() - 9));
  struct Case {
    std::u16string name;
    MC_DiskCacheFileKind kind;
  } const cases[] = {
      {finished, MC_DiskCacheFile_Finished},
      {otherVersion, MC_DiskCacheFile_OtherVersion},
      {finished + u".tmp", MC_DiskCacheFile_Unfinished},
      {u"notes.txt", MC_DiskCacheFile_Other},
      {u"kxcache", MC_DiskCacheFile_Other},
      {u"not-a-guid.Bytes.1.AQID.kxcache", MC_DiskCacheFile_Damaged},
      {guid.AsString() + u".Bytes.zz.AQID.kxcache", MC_DiskCacheFile_Damaged},
      {upToHeader + u".%%%.kxcache", MC_DiskCacheFile_Damaged},
      {u".kxcache", MC_DiskCacheFile_Damaged},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(voredod::UTF16to8(c.name));
    EXPECT_EQ(MC_ParseDiskCacheFileName(c.name, kAppVersion).kind, c.kind);
  }
  // The fields of a finished file; the version word's top bit is not kept, as the bag keeps
  // the word without it.
  MC_DiskCacheFileName const parsed =
      MC_ParseDiskCacheFileName(finished, kAppVersion | 0x80000000u);
  ASSERT_EQ(parsed.kind, MC_DiskCacheFile_Finished);
  EXPECT_EQ(parsed.guid, guid);
  EXPECT_EQ(parsed.matchname, "Bytes");
  EXPECT_EQ(parsed.header, (Bytes{1, 2, 3, 0xFF}));
}

// A file the writer made parses back to its item's fields.
TEST_F(DiskCacheInfoTest, WrittenFileParsesToItsItem) {
  MC_StuffPtr const item = Written(7, 5000);
  MC_DiskCacheFileName const parsed =
      MC_ParseDiskCacheFileName(item->GetDiskCacheFile().GetName(), kAppVersion);
  ASSERT_EQ(parsed.kind, MC_DiskCacheFile_Finished);
  EXPECT_EQ(parsed.guid, item->GetGuid());
  EXPECT_EQ(parsed.matchname, BytesPayload::kMatchname);
}

TEST(DiskCacheInfo, VersionWordHoldsSevenBitsAndTheirInverse) {
  for (uint32_t n = 0; n < 128; ++n)
    EXPECT_EQ(MC_UnpackVersionNumber(MC_PackVersionNumber(n)), n) << n;
  EXPECT_EQ(MC_PackVersionNumber(0x7F), 0x3C380000u);
}

} // namespace
