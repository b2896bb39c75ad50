/*
 * Checks what a bare payload does by default, and checks the process-wide factory registry that
 * CreateSubclass looks names up in. RegisterFactory installs a factory for a name, or replaces the
 * one already there. CreateSubclass hands that factory the header bytes, and Death empties the
 * registry. The fixture calls Death after every test, so one test's registrations never reach the
 * next.
 */
#include <gtest/gtest.h>

#include <MC.h>

#include "IntPayload.h"

namespace {

using mc_test::BarePayload;
using mc_test::IntPayload;

// A bare payload is never disk-cacheable, matches any other payload and even a null one, has no
// matchname, and writes no header bytes.
TEST(StuffData, BaseBehaviourNeverDiskCachesAndMatchesEverything) {
  boost::intrusive_ptr<BarePayload> const a(new BarePayload), b(new BarePayload);
  EXPECT_FALSE(a->CanDiskCache());
  EXPECT_TRUE(a->IdenticalRequest(b.get()));
  EXPECT_TRUE(a->CanSatisfyRequest(b.get()));
  EXPECT_TRUE(a->IdenticalRequest(nullptr));
  EXPECT_EQ(a->GetSubclassMatchname(), nullptr);
  MC_StuffData::Header header;
  a->GetHeader(header);
  EXPECT_TRUE(header.empty());
}

class FactoryRegistry : public ::testing::Test {
protected:
  void TearDown() override { MC_StuffData::Death(); }
  // Each factory made here ignores the header and builds an IntPayload that carries a fixed value,
  // so the value shows which registration answered.
  static MC_StuffData::Factory Making(int value) {
    return
        [value](MC_StuffData::Header const&) -> MC_StuffDataPtr { return new IntPayload(value); };
  }
  static int ValueMadeFor(char const* name) {
    MC_StuffDataPtr const made = MC_StuffData::CreateSubclass(name, {1, 2, 3});
    // -1 stands for "nothing made": an unknown name, an emptied registry or an empty factory. The
    // cast assumes every factory registered in this fixture makes an IntPayload.
    return made ? static_cast<IntPayload&>(*made).Value() : -1;
  }
};

TEST_F(FactoryRegistry, LooksUpReplacesAndDies) {
  EXPECT_EQ(ValueMadeFor("X"), -1); // no registry yet
  MC_StuffData::RegisterFactory("X", Making(1));
  EXPECT_EQ(ValueMadeFor("X"), 1);
  EXPECT_EQ(ValueMadeFor("Y"), -1);
  // Registering the same name again replaces the old factory rather than keeping both or refusing.
  MC_StuffData::RegisterFactory("X", Making(2));
  EXPECT_EQ(ValueMadeFor("X"), 2);
  MC_StuffData::Death();
  EXPECT_EQ(ValueMadeFor("X"), -1);
  MC_StuffData::RegisterFactory("X", Making(3));
  EXPECT_EQ(ValueMadeFor("X"), 3);
}

TEST_F(FactoryRegistry, FactoryReceivesTheHeaderBytesAndAnEmptyFunctionMakesNothing) {
  MC_StuffData::Header seen;
  MC_StuffData::RegisterFactory("H", [&seen](MC_StuffData::Header const& h) -> MC_StuffDataPtr {
    seen = h;
    return new IntPayload(0);
  });
  MC_StuffData::CreateSubclass("H", {9, 8, 7});
  EXPECT_EQ(seen, (MC_StuffData::Header{9, 8, 7}));
  // A default-constructed Factory holds no callable, so CreateSubclass must return null for it
  // rather than call it.
  MC_StuffData::RegisterFactory("E", MC_StuffData::Factory());
  EXPECT_EQ(MC_StuffData::CreateSubclass("E", {}), nullptr);
}

} // namespace
