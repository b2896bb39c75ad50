// The shared test helpers that other checks rest on: the disk accounting check must see
#include <MC_ProcessState.h>
// each fault it is there for (a check that never fails would let the stress and fuzz runs
// pass over broken accounting), and each content of the bytes payload must come back from
// its file through its own factory.
#include <filesystem>
#include <string>
#include <vector>

#include <DiskAccounting.h>

#include "DiskFixture.h"
#include "PlantedFiles.h"

namespace {

using mc_support::DiskAccountingProblems;
using mc_support::FolderCheck;
using mc_test::BytesPayload;

class SupportLib : public mc_test::DiskTest {};

bool Mentions(std::vector<std::string> const& problems, std::string const& what) {
  for (std::string const& p : problems)
    if (p.find(what) != std::string::npos)
      return true;
  return false;
}

TEST_F(SupportLib, DiskAccountingCheckReportsStrayMissingAndMiscountedFiles) {
  MC_StuffPtr const kept = Written(1, 1000);
  EXPECT_TRUE(DiskAccountingProblems(FolderCheck::kEveryFileReferenced).empty());

  // A finished file no item references: only the folder check sees it. A temporary file
  // is a write under way and never counts as stray.
  voredod::File const stray =
      mc_test::PlantBytesFile(Folder(), voredod::Guid::CreateUnique(), 2, 500, kAppVersion);
  mc_test::PlantFile(
      Folder(), mc_test::CacheFileName(voredod::Guid::CreateUnique(), 3, 10, kAppVersion) + u".tmp",
      BytesPayload::Expected(3, 10));
  EXPECT_TRUE(DiskAccountingProblems(FolderCheck::kReferencedOnly).empty());
  std::vector<std::string> problems = DiskAccountingProblems(FolderCheck::kEveryFileReferenced);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(Mentions(problems, "unreferenced file " + stray.NativePath())) << problems[0];
  ASSERT_TRUE(stray.Delete());

  // The item's file deleted behind the cache's back: it is missing, and the size the bag
  // counts no longer matches the files.
  ASSERT_TRUE(kept->GetDiskCacheFile().Delete());
  problems = DiskAccountingProblems(FolderCheck::kReferencedOnly);
  EXPECT_EQ(problems.size(), 2u);
  EXPECT_TRUE(Mentions(problems, "an item references a missing file"));
  EXPECT_TRUE(Mentions(problems, "the disk size 1000 is not the sum of the referenced files 0"));
}

// The tests' bytes (of the id) and the benchmarks' (one pattern per size) are written under
// their own matchnames; after a restart each file is adopted through its own factory and
// reads back as the content it was written with, and a request of the other content does
// not take it for its own.
TEST_F(SupportLib, EachBytesContentComesBackFromItsFileAfterARestart) {
  using Content = BytesPayload::Content;
  struct Case {
    Content content;
    voredod::Guid guid;
  };
  Case cases[] = {{Content::kOfId, {}}, {Content::kPattern, {}}};
  auto key = [](Case const& c, Content content) {
    MC_StuffPtr const k(new MC_Stuff(new BytesPayload(7, 3000, /*filled=*/false, 0, content)));
    k->SetGuid(c.guid);
    return k;
  };
  for (Case& c : cases) {
    MC_StuffPtr const stuff(new MC_Stuff(new BytesPayload(7, 3000, true, 0, c.content)));
    stuff->AddToBagAndSortDir(Bag(), Zero());
    WriteNow(stuff);
    ASSERT_TRUE(stuff->IsOnDisk());
    c.guid = stuff->GetGuid();
  }
  StopModule();
  MCp_ResetProcessStateForTesting();
  StartModule();
  DrainDiskJobs(); // the start-up scan adopts both files
  ASSERT_EQ(Bag()->GetItemCount(), 2u);

  for (Case const& c : cases) {
    SCOPED_TRACE(c.content == Content::kOfId ? "bytes of the id" : "pattern");
    Content const other = c.content == Content::kOfId ? Content::kPattern : Content::kOfId;
    MC_ScCheckout miss;
    EXPECT_EQ(miss.FindAndCheckout(key(c, other), MC_CheckoutFlag_READ_ONLY),
              MC_CheckoutResult_FAILED);
    MC_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(key(c, c.content), MC_CheckoutFlag_READ_ONLY),
              MC_CheckoutResult_FOUND_EXACT);
    BytesPayload const* const payload = mc_test::BytesOf(receipt.GetStuff());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->GetContent(), c.content);
    EXPECT_TRUE(payload->HoldsExpectedBytes());
  }
}

} // namespace
