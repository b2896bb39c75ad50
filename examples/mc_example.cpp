// A minimal embedding: start the module, register a payload factory, find-or-create a
// frame through a check-out receipt, rebuild a payload from its header through the
// registry, and stop the module.
#include <cstdio>
#include <string>

#include <MC/MC.h>

#include "FramePayload.h"

using mc_example::FramePayload;

int main() {
  constexpr uint32_t kFrameBytes = 256 * 1024;

  FramePayload::Register();
  MC_Birth(/*headless=*/true);
  std::printf("started: bag %s, sort directory %s\n", MC_GlobalBag() ? "ready" : "missing",
              MC_GlobalSortDir() ? "ready" : "missing");

  // Every frame of a request shares one GUID; the payload's own tests pick the match.
  voredod::Guid const clip = voredod::Guid::CreateUnique();
  for (int pass = 0; pass < 2; ++pass) {
    MC_StuffPtr const key(new MC_Stuff(FramePayload::Key(42, kFrameBytes)));
    key->SetGuid(clip);
    MC_ScCheckout receipt;
    int const result =
        receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING |
                                         MC_CheckoutFlag_WAIT_IF_PENDING);
    if (receipt.DidCreateNewPending()) {
      boost::intrusive_ptr<FramePayload> const frame = FramePayload::Key(42, kFrameBytes);
      frame->Render();
      receipt.GetStuff()->SetStuffDataFromPendingRender(frame, boost::posix_time::milliseconds(40));
      std::printf("frame 42: rendered (result %d)\n", result);
    } else {
      auto const* frame = static_cast<FramePayload const*>(receipt.GetStuff()->GetData());
      std::printf("frame 42: found in the cache (result %d), checksum %016llx\n", result,
                  static_cast<unsigned long long>(frame->Checksum()));
    }
  }

  MC_StuffData::Header header;
  FramePayload::Key(7, kFrameBytes)->GetHeader(header);
  MC_StuffDataPtr const rebuilt = MC_StuffData::CreateSubclass(FramePayload::kMatchname, header);
  std::printf("rebuilt from a %zu-byte header through the registry: frame %llu\n", header.size(),
              static_cast<unsigned long long>(static_cast<FramePayload&>(*rebuilt).Frame()));

  unsigned long long inMemory = 0, onDisk = 0;
  MC_GlobalBag()->GetCacheSizesInBytes(inMemory, onDisk);
  std::printf("globals: %zu item(s) in the bag, %llu bytes in memory, %llu live item(s)\n",
              MC_GlobalBag()->GetItemCount(), inMemory,
              static_cast<unsigned long long>(MC_GetStuffCount()));

  MC_StopAllAsyncWork();
  MC_Death();
  std::printf("stopped: bag %s, %llu live item(s)\n", MC_GlobalBag() ? "still there" : "released",
              static_cast<unsigned long long>(MC_GetStuffCount()));
  return 0;
}
