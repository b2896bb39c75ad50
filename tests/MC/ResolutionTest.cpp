// The resolution example's image frame through the cache: a cached frame serves a request
// for its own or a lower resolution (found, with the pixels of a frame rendered at the lower
// one once scaled), never a higher one (a pending item is created); an identical frame is
// preferred; a higher frame added later retires the lower ones it can stand in for; and a
// full frame read back from its disk file after a restart serves a half request.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <DiskModule.h>
#include <HostTestControls.h>
#include <MC.h>
#include <MC_ProcessState.h>

#include "TempDir.h"
#include "resolution/ImageFrame.h"

namespace {

using mc_resolution::ImageFrame;
using mc_resolution::Resolution;

constexpr uint32_t kWidth = 64, kHeight = 36;
constexpr Resolution kFull = Resolution::kFull, kHalf = Resolution::kHalf,
                     kQuarter = Resolution::kQuarter;

std::string Name(Resolution r) {
  return mc_resolution::ResolutionName(r);
}

class ResolutionTest : public ::testing::Test {
protected:
  void SetUp() override {
    mc_support::HostSetup host;
    host.versionText = mc_support::kVersionText;
    host.machine = u"Studio 1";
    mc_support::PrepareHost(host);
    MCp_ResetProcessStateForTesting();
    Start();
  }
  void TearDown() override {
    mc_support::StopModule();
    EXPECT_EQ(MC_GetStuffCount(), 0u) << "items outlived the module";
    host_test::ResetAll();
  }
  void Start() {
    mc_support::DiskModuleOptions options;
    options.root = root_.path();
    options.registerPayloads = &ImageFrame::Register;
    mc_support::StartModule(options);
  }

  // Every frame of one clip shares its GUID; the payload's tests pick among them.
  MC_StuffPtr Key(uint32_t frame, Resolution r) const {
    MC_StuffPtr const key(new MC_Stuff(new ImageFrame(frame, r, kWidth, kHeight)));
    key->SetGuid(clip_);
    return key;
  }
  static std::vector<uint8_t> Rendered(uint32_t frame, Resolution r) {
    ImageFrame image(frame, r, kWidth, kHeight);
    image.Render();
    return image.PixelsAt(r);
  }

  // Renders `frame` at `r` and adds it to the cache directly, whatever the cache holds.
  void Add(uint32_t frame, Resolution r) const {
    boost::intrusive_ptr<ImageFrame> const image(new ImageFrame(frame, r, kWidth, kHeight));
    image->Render();
    MC_StuffPtr const stuff(new MC_Stuff(image));
    stuff->SetGuid(clip_);
    stuff->AddToBagAndSortDir(MC_GlobalBag(), boost::posix_time::seconds(1));
  }
  // Renders `frame` at `r` into the cache as a render thread does, with a render time of a
  // second.
  void Cache(uint32_t frame, Resolution r) {
    MC_ScCheckout receipt;
    ASSERT_EQ(receipt.FindAndCheckout(Key(frame, r),
                                      MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING),
              MC_CheckoutResult_CREATED_NEW_PENDING)
        << "frame " << frame << " " << Name(r) << " was cached already";
    boost::intrusive_ptr<ImageFrame> const image(new ImageFrame(frame, r, kWidth, kHeight));
    image->Render();
    receipt.GetStuff()->SetStuffDataFromPendingRender(image, boost::posix_time::seconds(1));
  }

  // What a request for `frame` at `r` gets: the resolution of the cached frame that served
  // it, or nothing when the cache created a pending item for it (which is then rendered, so
  // the cache is left as a render thread would leave it).
  struct Answer {
    int result = MC_CheckoutResult_FAILED;
    std::optional<Resolution> servedBy;
    MC_CheckoutServed served = MC_Served_None;
  };
  Answer Ask(uint32_t frame, Resolution r) {
    MC_ScCheckout receipt;
    Answer answer;
    answer.result = receipt.FindAndCheckout(Key(frame, r), MC_CheckoutFlag_READ_ONLY |
                                                               MC_CheckoutFlag_CREATE_PENDING);
    answer.served = receipt.GetServed();
    if (receipt.DidCreateNewPending()) {
      boost::intrusive_ptr<ImageFrame> const image(new ImageFrame(frame, r, kWidth, kHeight));
      image->Render();
      receipt.GetStuff()->SetStuffDataFromPendingRender(image, boost::posix_time::seconds(1));
    } else if (receipt.DidCheckout()) {
      auto const* image = static_cast<ImageFrame const*>(receipt.GetStuff()->GetData());
      answer.servedBy = image->GetResolution();
      EXPECT_EQ(image->PixelsAt(r), Rendered(frame, r))
          << "a " << Name(image->GetResolution()) << " frame scaled to " << Name(r)
          << " has the pixels of a frame rendered at " << Name(r);
    }
    return answer;
  }

  mc_test::TempDir root_;
  voredod::Guid clip_ = voredod::Guid::CreateUnique();
};

TEST_F(ResolutionTest, AFrameServesItsOwnAndLowerResolutionsNeverAHigherOne) {
  struct Case {
    std::vector<Resolution> added; // frame 1, rendered and added in this order
    size_t kept;                   // the items of frame 1 left in the cache
    uint32_t frame;                // the request
    Resolution requested;
    std::optional<Resolution> servedBy; // nothing: a pending item is created
  };
  std::vector<Case> const cases = {
      {{kFull}, 1, 1, kHalf, kFull},
      {{kFull}, 1, 1, kQuarter, kFull},
      {{kFull}, 1, 1, kFull, kFull},
      {{kHalf}, 1, 1, kQuarter, kHalf},
      {{kHalf}, 1, 1, kFull, std::nullopt},
      {{kQuarter}, 1, 1, kHalf, std::nullopt},
      {{kQuarter}, 1, 1, kFull, std::nullopt},
      // A half frame added after the full one stays beside it, and an identical frame
      // comes before a satisfying one.
      {{kFull, kHalf}, 2, 1, kHalf, kHalf},
      // A full frame added after the half one retires it: it supersedes what it satisfies.
      {{kHalf, kFull}, 1, 1, kHalf, kFull},
      {{kQuarter, kHalf}, 1, 1, kQuarter, kHalf},
      // Another frame of the same clip is another image.
      {{kFull}, 1, 2, kQuarter, std::nullopt},
  };
  for (Case const& c : cases) {
    std::string added;
    for (Resolution r : c.added)
      added += Name(r) + " ";
    SCOPED_TRACE("added: " + added + "requested: frame " + std::to_string(c.frame) + " " +
                 Name(c.requested));
    clip_ = voredod::Guid::CreateUnique(); // a clip of its own for each case
    for (Resolution r : c.added)
      Add(1, r);
    EXPECT_EQ(MC_GlobalSortDir()->GetGroup(clip_).size(), c.kept);
    Answer const answer = Ask(c.frame, c.requested);
    if (c.servedBy) {
      EXPECT_EQ(answer.result, MC_CheckoutResult_FOUND_EXACT);
      ASSERT_TRUE(answer.servedBy.has_value());
      EXPECT_EQ(Name(*answer.servedBy), Name(*c.servedBy));
    } else {
      EXPECT_EQ(answer.result, MC_CheckoutResult_CREATED_NEW_PENDING);
    }
  }
}

TEST_F(ResolutionTest, ALowerRequestIsServedWithoutRenderingAndAHigherOneIsRendered) {
  // Through find-or-create only, as render threads use the cache: a viewer's half request
  // after a final full render renders nothing; a full request after a half render renders.
  Cache(3, kFull);
  EXPECT_EQ(Ask(3, kHalf).served, MC_Served_FromMemory);
  Cache(4, kHalf);
  Answer const full = Ask(4, kFull);
  EXPECT_EQ(full.result, MC_CheckoutResult_CREATED_NEW_PENDING);
  EXPECT_EQ(Ask(4, kQuarter).servedBy, std::optional<Resolution>(kFull))
      << "the full frame rendered for the full request took the half frame's place";
}

// A half frame retired by the full one while its background write was under way: the write
// ends after the retirement, and its file must not bring the half frame back beside the
// full one (it would serve lower requests in its place and hold disk space).
TEST_F(ResolutionTest, AFrameRetiredWhileItsWriteWasUnderWayStaysRetired) {
  host_test::HoldFileOps(host_test::FileOp::kRename, u"");
  Cache(5, kHalf); // a render of a second is worth writing: the write starts
  ASSERT_TRUE(host_test::WaitForHeldFileOps(1)) << "the half frame's write reached its rename";
  EXPECT_EQ(Ask(5, kFull).result, MC_CheckoutResult_CREATED_NEW_PENDING);
  host_test::ReleaseFileOps();
  MC_WaitForBackgroundDiskWork();
  EXPECT_EQ(MC_GlobalSortDir()->GetGroup(clip_).size(), 1u) << "the half frame came back";
  EXPECT_EQ(Ask(5, kQuarter).servedBy, std::optional<Resolution>(kFull));
}

// A half frame awaiting its write, retired by the full frame that stands in for it, is not a
// render dropped unwritten: nothing will be rendered again for it.
TEST_F(ResolutionTest, AFrameRetiredBeforeItsWriteIsNotCountedAsDroppedUnwritten) {
  MC_DeprioritizeBackgroundWrites(); // a read holds the writes back
  Cache(6, kHalf);
  MC_ResetStatistics();
  EXPECT_EQ(Ask(6, kFull).result, MC_CheckoutResult_CREATED_NEW_PENDING);
  EXPECT_EQ(MC_GlobalSortDir()->GetGroup(clip_).size(), 1u) << "the half frame was retired";
  EXPECT_EQ(MC_GetStatistics().renders_dropped_unwritten, 0u);
  MC_WaitForBackgroundDiskWork();
}

TEST_F(ResolutionTest, AFullFrameAdoptedFromDiskServesAHalfRequestAfterARestart) {
  Cache(7, kFull); // a render of a second is worth writing: the write is queued
  MC_WaitForBackgroundDiskWork();
  unsigned long long inMemory = 0, onDisk = 0;
  MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
  ASSERT_GT(onDisk, 0u) << "the full frame was written";
  mc_support::StopModule();
  ASSERT_EQ(MC_GetStuffCount(), 0u);
  MCp_ResetProcessStateForTesting(); // a new process: its first scan adopts the file
  Start();                           // and rebuilds the request from the file's name

  Answer const half = Ask(7, kHalf);
  EXPECT_EQ(half.result, MC_CheckoutResult_FOUND_EXACT);
  ASSERT_TRUE(half.servedBy.has_value());
  EXPECT_EQ(*half.servedBy, kFull);
  EXPECT_EQ(half.served, MC_Served_ReadBackFromDisk);
  // The half request rendered nothing, and a full request still finds the full frame.
  EXPECT_EQ(Ask(7, kFull).servedBy, std::optional<Resolution>(kFull));
}

} // namespace
