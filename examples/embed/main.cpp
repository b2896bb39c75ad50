// A host program embedding MC, built against the installed package alone. It takes the
// steps of the embedding guide (docs/embedding.md) in order: a payload subclass and its factory,
// the module's start, a disk cache in a fresh folder, find-or-create through a receipt,
// resolving the pending render, keeping memory within a budget, and the stop; its log
// lines go to the host's own log.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <MC/MC.h>
#include <MC/host/AppServices.h>
#include <MC/host/ByteStreams.h>
#include <MC/host/MediaManager.h>

namespace {

constexpr char kMatchname[] = "EmbedFrame";
constexpr uint32_t kFrameBytes = 512 * 1024;
constexpr uint32_t kFrames = 8;
constexpr int32_t kErrDamaged = -39; // Read's code for a file that is not what Write wrote

uint64_t Checksum(std::vector<unsigned char> const& bytes) {
  uint64_t h = 1469598103934665603ull; // FNV-1a
  for (unsigned char b : bytes)
    h = (h ^ b) * 1099511628211ull;
  return h;
}

// One rendered frame: the request (its number) never changes; the pixels come and go.
class Frame : public MC_StuffData {
public:
  explicit Frame(uint32_t number) : number_(number) {}

  // Stands in for the host's renderer.
  void Render() { Store(std::vector<unsigned char>(kFrameBytes, number_ & 0xFF)); }
  uint64_t PixelChecksum() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Checksum(pixels_);
  }

  // Asked of the candidate, with a key of any subclass (or none): check the type first.
  bool IdenticalRequest(MC_StuffData const* key) const override {
    auto const* frame = dynamic_cast<Frame const*>(key);
    return frame && frame->number_ == number_;
  }
  bool CanSatisfyRequest(MC_StuffData const* key) const override { return IdenticalRequest(key); }
  uint32_t GetApproximateMemorySize() const override { return kFrameBytes; }
  bool IsInMemory() const override { return in_memory_.load(std::memory_order_acquire); }
  bool PurgeIfPossible() override {
    std::vector<unsigned char> gone; // freed after the mutex is released
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(pixels_);
    return in_memory_.exchange(false);
  }
  bool CanDiskCache() const override { return true; }
  char const* GetSubclassMatchname() const override { return kMatchname; }
  void GetHeader(Header& header) const override {
    voredod::OMemoryByteStream out;
    out.WriteUInt32(number_);
    header = out.TakeBytes();
  }
  void Write(voredod::OByteStream& out) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    out.Write(pixels_.data(), pixels_.size());
    out.WriteUInt64(Checksum(pixels_));
  }
  void Read(voredod::IByteStream& in) override {
    std::vector<unsigned char> pixels(kFrameBytes);
    in.Read(pixels.data(), pixels.size());
    if (in.ReadUInt64() != Checksum(pixels))
      throw kErrDamaged; // the cache deletes the file and the frame is rendered again
    Store(std::move(pixels));
  }

private:
  void Store(std::vector<unsigned char> pixels) {
    std::lock_guard<std::mutex> lock(mutex_);
    pixels_.swap(pixels);
    in_memory_.store(true, std::memory_order_release);
  }

  uint32_t const number_;
  mutable std::mutex mutex_; // guards pixels_; never held while waiting for another thread
  std::vector<unsigned char> pixels_;
  std::atomic<bool> in_memory_{false};
};

// Every frame a render thread needs: found in the cache, or rendered by this thread alone
// while other threads asking for it wait. Returns the pixels' checksum (0: no frame).
uint64_t FindOrRender(voredod::Guid const& clip, uint32_t number, bool& rendered) {
  MC_StuffPtr const key(new MC_Stuff(new Frame(number)));
  key->SetGuid(clip);
  MC_ScCheckout receipt;
  int const result =
      receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_CREATE_PENDING |
                                       MC_CheckoutFlag_WAIT_IF_PENDING); // 0x31
  if (result == MC_CheckoutResult_CREATED_NEW_PENDING) {
    boost::intrusive_ptr<Frame> const frame(new Frame(number));
    frame->Render(); // if this throws, the receipt resolves the item as a failed render
    // Pass the time the render took: the cache writes to disk what costs more to render
    // than to read back. (This stand-in is quick; a real frame takes tens of milliseconds.)
    receipt.GetStuff()->SetStuffDataFromPendingRender(frame, boost::posix_time::milliseconds(40));
  }
  rendered = receipt.DidCreateNewPending();
  auto const* frame =
      receipt.DidCheckout() ? static_cast<Frame const*>(receipt.GetStuff()->GetData()) : nullptr;
  return frame ? frame->PixelChecksum() : 0;
}

bool PlayClip(voredod::Guid const& clip, char const* what) {
  int rendered = 0;
  bool ok = true;
  for (uint32_t n = 0; n < kFrames; ++n) {
    bool wasRendered = false;
    uint64_t const sum = FindOrRender(clip, n, wasRendered);
    ok = ok && sum == Checksum(std::vector<unsigned char>(kFrameBytes, n & 0xFF));
    rendered += wasRendered;
  }
  std::printf("%s: %u frames, %d rendered, %d from the cache%s\n", what, kFrames, rendered,
              static_cast<int>(kFrames) - rendered, ok ? "" : ", WRONG PIXELS");
  return ok;
}

void PrintSizes(MC_Bag const& bag, char const* what) {
  unsigned long long inMemory = 0, onDisk = 0;
  bag.GetCacheSizesInBytes(inMemory, onDisk);
  std::printf("%s: %llu KiB in memory, %llu KiB on disk\n", what, inMemory >> 10, onDisk >> 10);
}

// Whether the host's log shows a line of the cache. The cache logs at level 0 what a host
// should see, and also there the figures of each memory purge ("PURGE_STATS: ..."), which a
// host calling FreeUpSomeMemory often gets many of a second: routine figures, shown like the
// higher levels (module start and stop) only when the host's log is verbose
// (MC_EMBED_LOG=verbose here).
bool ShowLogLine(int level, char const* text) {
  static bool const verbose = [] {
    char const* const setting = std::getenv("MC_EMBED_LOG");
    return setting && std::string(setting) == "verbose";
  }();
  return verbose || (level == 0 && std::string(text).rfind("PURGE_STATS:", 0) != 0);
}

} // namespace

int main() {
  // The cache's log lines go to the host's own log (here: standard output).
  RLOG_SetSink([](int level, char const* category, char const* text) {
    if (!ShowLogLine(level, text))
      return;
    std::printf("log: %d [%s] %s\n", level, category, text);
  });
  // 1. Factories first: the folder scan that SetDiskCacheInfo starts rebuilds payloads.
  MC_StuffData::RegisterFactory(kMatchname, [](MC_StuffData::Header const& header) {
    voredod::IMemoryByteStream in(header);
    return MC_StuffDataPtr(new Frame(in.ReadUInt32()));
  });
  // 2. Start the module (no user interface here).
  MC_Birth(/*headless=*/true);

  // 3. A disk cache of up to 256 MB in a fresh folder, keeping 1 GB of the volume free.
  std::string root = (std::filesystem::temp_directory_path() / "mc-embed-XXXXXX").string();
  if (!mkdtemp(root.data()))
    return 1;
  PREF_SetTextPref(PREF_GetPrefHandle(0), "Additional Disk Cache Controls",
                   "Minimum Volume Free Space (Gigabytes)", "1");
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  bool ok = true;
  try {
    bag->SetDiskCacheInfo(voredod::Dir(U_MBToUTF16String(root)), 256, /*appVersion=*/1);
    bag->EnableDiskCache(true);
    std::printf("disk cache: %s\n",
                U_UTF16ToMBString(bag->GetDiskCacheDirSpec().FullPath()).c_str());

    // 4. Find or render: one GUID names the clip, the payload's tests pick the frame.
    voredod::Guid const clip = voredod::Guid::StringToGUID(u"5b0f3c1e-8a43-4d55-9e0a-2f6c7d1b9a10");
    ok = PlayClip(clip, "first play") && PlayClip(clip, "second play");

    // 5. Keep memory within a budget of half the clip. From the host's own memory
    //    pressure: least recently used first, frames with a disk copy before others.
    uint64_t const budget = uint64_t{kFrames / 2} * kFrameBytes;
    unsigned long long inMemory = 0, onDisk = 0;
    bag->GetCacheSizesInBytes(inMemory, onDisk);
    if (inMemory > budget)
      bag->FreeUpSomeMemory(inMemory - budget);
    PrintSizes(*bag, "after giving memory back");
    ok = PlayClip(clip, "third play") && ok; // purged frames come back from disk
    PrintSizes(*bag, "after the third play");
    // Or, headless, through the media manager, which flushes on its own thread.
    RV::SetMediaManagerBudget(budget);
    ok = PlayClip(clip, "fourth play") && ok;
    RV::SetMediaManagerBudget(std::nullopt);
  } catch (int32_t code) {
    std::printf("failed with code %d\n", code);
    ok = false;
  }

  // 6. Stop: background disk work first, then the globals.
  MC_StopAllAsyncWork();
  MC_Death();
  std::filesystem::remove_all(root);
  std::printf("stopped: %llu live items\n", static_cast<unsigned long long>(MC_GetStuffCount()));
  return ok ? 0 : 1;
}
