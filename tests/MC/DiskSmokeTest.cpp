/*
 * Checks the disk cache round trip: an item is written to its file, is purged, stays in the bag
 * because a disk copy exists, and then checks out with its expected bytes.
 */
#include "DiskFixture.h"

namespace {

class DiskSmoke : public mc_test::DiskTest {};

TEST_F(DiskSmoke, AWrittenItemIsReadBackAfterAPurge) {
  MC_StuffPtr const stuff = AddBytes(7, 100000);
  WriteNow(stuff);
  ASSERT_TRUE(stuff->IsOnDisk());
  EXPECT_EQ(FilesOnDisk().size(), 1u);
  EXPECT_EQ(Bag()->GetCurrentDiskCacheSize(), 100000);
  ASSERT_TRUE(stuff->FreeUpAsMuchAsPossible(true));
  EXPECT_TRUE(stuff->GetBag()); // it has a disk copy: it stays
  // After the purge, a read-only checkout must return 1 and bring back bytes that
  // HoldsExpectedBytes accepts.
  ASSERT_EQ(stuff->Checkout(MC_CheckoutFlag_READ_ONLY), 1);
  EXPECT_TRUE(static_cast<mc_test::BytesPayload*>(stuff->GetData())->HoldsExpectedBytes());
  stuff->Checkin(0, Zero());
}

} // namespace
