// A viewer and a final render sharing one cache: the viewer asks for half- and
// quarter-size frames, the final render for full-size ones. A full frame in the cache serves
// the viewer's smaller requests (scaled down here); a half frame never serves a full
// request, which is rendered, and then retires the half frame. Exits 1 if the cache answers
// otherwise.
#include <cstdio>

#include <MC/MC.h>

#include "ImageFrame.h"

using mc_resolution::ImageFrame;
using mc_resolution::Resolution;

namespace {

constexpr uint32_t kWidth = 1920, kHeight = 1080;

// What the cache should do with a request: render it, or serve it with a cached frame of
// this resolution.
struct Expect {
  bool render;
  Resolution servedBy;
};
constexpr Expect kRender{true, Resolution::kFull};
constexpr Expect ServedBy(Resolution resolution) {
  return {false, resolution};
}

// The frame at `resolution`, from the cache or rendered; says which, and checks that it
// went as expected and that the pixels are those of a frame rendered at that resolution.
bool Show(voredod::Guid const& clip, uint32_t frame, Resolution resolution, Expect expect) {
  MC_StuffPtr const key(new MC_Stuff(new ImageFrame(frame, resolution, kWidth, kHeight)));
  key->SetGuid(clip);
  MC_ScCheckout receipt;
  receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING |
                                   MC_CheckoutFlag_WAIT_IF_PENDING);
  bool const rendered = receipt.DidCreateNewPending();
  if (rendered) {
    boost::intrusive_ptr<ImageFrame> const image(
        new ImageFrame(frame, resolution, kWidth, kHeight));
    image->Render();
    receipt.GetStuff()->SetStuffDataFromPendingRender(image, boost::posix_time::milliseconds(40));
  }
  auto const* image = receipt.DidCheckout()
                          ? static_cast<ImageFrame const*>(receipt.GetStuff()->GetData())
                          : nullptr;
  if (!image)
    return false;
  ImageFrame direct(frame, resolution, kWidth, kHeight);
  direct.Render();
  bool const right = image->PixelsAt(resolution) == direct.PixelsAt(resolution);
  std::printf("frame %u %-7s request: %s (%s frame, %ux%u)%s\n", frame,
              mc_resolution::ResolutionName(resolution), rendered ? "rendered" : "from the cache",
              mc_resolution::ResolutionName(image->GetResolution()), image->Width(),
              image->Height(), right ? "" : ", WRONG PIXELS");
  return right && rendered == expect.render &&
         (rendered || image->GetResolution() == expect.servedBy);
}

} // namespace

int main() {
  ImageFrame::Register();
  MC_Birth(/*headless=*/true);
  voredod::Guid const clip = voredod::Guid::CreateUnique();
  bool ok = true;
  // The final render makes frame 1 at full size; the viewer's smaller requests use it.
  ok = Show(clip, 1, Resolution::kFull, kRender) && ok;
  ok = Show(clip, 1, Resolution::kHalf, ServedBy(Resolution::kFull)) && ok;
  ok = Show(clip, 1, Resolution::kQuarter, ServedBy(Resolution::kFull)) && ok;
  // The viewer made frame 2 at half size: a quarter request uses it, a full one renders.
  ok = Show(clip, 2, Resolution::kHalf, kRender) && ok;
  ok = Show(clip, 2, Resolution::kQuarter, ServedBy(Resolution::kHalf)) && ok;
  ok = Show(clip, 2, Resolution::kFull, kRender) && ok;
  // The full frame retired the half frame it can stand in for (a new item supersedes the
  // cached items that it can satisfy): the cache holds one frame 2, and serves halves with it.
  ok = Show(clip, 2, Resolution::kHalf, ServedBy(Resolution::kFull)) && ok;
  // So the clip holds one item per frame, each a full frame.
  size_t const items = MC_GlobalSortDir()->GetGroup(clip).size();
  std::printf("items of the clip in the cache: %zu\n", items);
  ok = items == 2 && ok;
  MC_StopAllAsyncWork();
  MC_Death();
  std::printf("%s\n", ok ? "every request served as expected" : "UNEXPECTED ANSWERS");
  return ok ? 0 : 1;
}
