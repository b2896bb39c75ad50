// The disk cache read path: bringing a purged payload back from its disk cache file, and
// deleting an item's file (after a failed read, when the payload is about to change, and
// to make room).
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>

#include <ByteStreams.h>
#include <Diagnostics.h>
#include <Sync.h>

#include "MC_BackgroundThrottle.h"
#include "MC_Bag.h"
#include "MC_DiskCachePrivate.h"
#include "MC_DiskThroughput.h"
#include "MC_DiskTier.h"
#include "MC_Errors.h"
#include "MC_ItemDoor.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_SortDir.h"
#include "MC_StatisticsPrivate.h"
#include "MC_Stuff.h"

namespace {

voredod::ProfileLog& kPrepAndReadLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_Stuff::PrepAndRead");

constexpr size_t kReadBufferSize = 2097152; // 2 MiB
constexpr size_t kFirstFillSize = 4096;

// A buffer no larger than the file: a small file's reads never allocate and fault in the
// whole 2 MiB.
size_t ReadBufferSizeFor(uint64_t fileSize) {
  return static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(kReadBufferSize, fileSize)));
}

voredod::TraceCallSite s_pre_prep("MC_Stuff", 10);
voredod::TraceCallSite s_post_prep("MC_Stuff", 10);
voredod::TraceCallSite s_pre_timestamp("MC_Stuff", 10);
voredod::TraceCallSite s_post_timestamp("MC_Stuff", 10);

void TraceStep(voredod::TraceCallSite& site, char const* function, char const* step) {
  if (!site.Enabled())
    return;
  std::string message;
  RLOG_convertMesg(message, function, (std::string(" ") + step).c_str());
  std::ostringstream line;
  line << "<" << voredod::GetCurrentThreadID() << "> <MC_Stuff> <10> " << message << "\n";
  voredod::Trace(10, "MC_Stuff", line.str());
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

bool MCp_DiskCache::ReadQuietly(MC_Stuff& stuff) {
  U_ScQuietErrors const quiet;
  try {
    TraceStep(s_pre_prep, "MC_Stuff::EnsureInMemory", "pre-prep");
    Read(stuff);
    TraceStep(s_post_prep, "MC_Stuff::EnsureInMemory", "post-prep");
  } catch (int32_t) {
  } catch (std::exception const& e) {
    U_TranslateAndReportException(e);
  } catch (...) {
    // Whatever a payload throws, the read failed; the claim and the check-out end above.
  }
  MC_StuffDataPtr const data = stuff.GetDataPtr();
  return data && data->IsInMemory();
}

void MCp_DiskCache::Read(MC_Stuff& stuff) {
  voredod::CodeProfiler profile(kPrepAndReadLog, 6);
  int64_t const t0 = NowMicros();
  int32_t err = 0;
  try {
    MC_StuffDataPtr const data = stuff.GetDataPtr();
    if (!data)
      MCp_ThrowFailedVerification(__LINE__, "PrepAndRead() called on stuff with no data");
    MC_DeprioritizeBackgroundWrites();
    boost::shared_ptr<voredod::File> file;
    uint64_t size = 0; // as written: the cache's files change only by being replaced
    {
      MCp_ScLock lock;
      file = MCp_ItemDoor::FileGuts(stuff, lock);
      size = MCp_ItemDoor::FileSizeGuts(stuff, lock);
    }
    if (!file)
      return;
    {
      voredod::IPlatformByteStream raw(*file, size, voredod::kStreamFlag_Sequential);
      // The time is set through the open file: no second lookup of its path, and never
      // anything a link at the name leads to (the open refuses a link).
      TraceStep(s_pre_timestamp, "MC_Stuff::PrepAndRead", "pre-timestamp");
      raw.TouchModified();
      TraceStep(s_post_timestamp, "MC_Stuff::PrepAndRead", "post-timestamp");
      voredod::IBufferedByteStream in(raw, ReadBufferSizeFor(size), kFirstFillSize);
      data->Read(in);
    }
    {
      // The read ran without the module lock; the listing takes it, so that it sees the
      // bridge turned off when the module ended meanwhile.
      MCp_ScLock lock;
      MCp_Memory().ListInMediaMap(stuff);
    }
    if (auto const sortdir = MC_GlobalSortDir())
      sortdir->NoteChange();
    int64_t const elapsed = NowMicros() - t0;
    MCp_FoldThroughputSample(data->GetApproximateMemorySize(), elapsed, false);
    MCp_Add(MCp_Stats().disk_reads);
    MCp_Add(MCp_Stats().disk_read_bytes, data->GetApproximateMemorySize());
    MCp_Add(MCp_Stats().disk_read_micros, static_cast<uint64_t>(elapsed));
  } catch (int32_t code) {
    err = code;
  } catch (std::exception const& e) {
    err = U_TranslateAndReportException(e);
  }
  if (err != 0) {
    MCp_Add(MCp_Stats().disk_read_failures);
    DeleteFile(stuff);
    throw err;
  }
}

voredod::File MCp_DiskCache::FileOf(MC_Stuff const& stuff) {
  MCp_ScLock lock;
  boost::shared_ptr<voredod::File> const& file = MCp_ItemDoor::FileGuts(stuff, lock);
  return file ? *file : voredod::File();
}

std::atomic<uint64_t>& MCp_DiskCacheDeletions() {
  static std::atomic<uint64_t> deletions{0};
  return deletions;
}

namespace {

// The files attached to items, by path; guarded by the module lock. Never destroyed: items
// may outlive static destruction in a host that leaks them.
std::unordered_set<std::string>& AttachedFilesGuts() MC_REQUIRES(S_mutex) {
  static auto* const files = new std::unordered_set<std::string>;
  return *files;
}

} // namespace

bool MCp_DiskCache::ClaimAttachedFileGuts(voredod::File const& file, MCp_ScLock const&) {
  MCp_AssertLockHeld();
  return AttachedFilesGuts().insert(file.NativePath()).second;
}

void MCp_DiskCache::ReleaseAttachedFileGuts(voredod::File const& file, MCp_ScLock const&) {
  MCp_AssertLockHeld();
  AttachedFilesGuts().erase(file.NativePath());
}

bool MCp_DiskCache::IsAttachedFileGuts(voredod::File const& file, MCp_ScLock const&) {
  MCp_AssertLockHeld();
  return AttachedFilesGuts().count(file.NativePath()) != 0;
}

bool MCp_DiskCache::MayLoseFileGuts(MC_Stuff const& stuff, MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  // An item being read back (outside any check-out, through EnsureInMemory) keeps its file.
  return stuff.GetCheckoutCount() == 0 && MCp_ItemDoor::FileGuts(stuff, lock) &&
         MCp_ItemDoor::BusyState(stuff) != MC_Stuff::kReading;
}

uint64_t MCp_DiskCache::ForgetFileGuts(MC_Stuff& stuff, MCp_ScLock const& lock) {
  MCp_AssertLockHeld();
  if (boost::shared_ptr<voredod::File> const& file = MCp_ItemDoor::FileGuts(stuff, lock))
    ReleaseAttachedFileGuts(*file, lock);
  return MCp_ItemDoor::ClearFileGuts(stuff, lock);
}

void MCp_DiskCache::DeleteFile(MC_Stuff& stuff) {
  MCp_ScLock lock;
  boost::shared_ptr<voredod::File> const file = MCp_ItemDoor::FileGuts(stuff, lock);
  if (!file)
    return;
  MCp_DiskCacheDeletions().fetch_add(1, std::memory_order_relaxed);
  // The size remembered when the item got the file leaves the bag's total, also when the
  // file vanished behind the cache's back and can no longer be asked its size.
  if (auto const bag = stuff.GetBag())
    bag->AdjustDiskCacheSizeGuts(-static_cast<int64_t>(MCp_ItemDoor::FileSizeGuts(stuff, lock)),
                                 lock);
  ReleaseAttachedFileGuts(*file, lock);
  file->Delete();
  MCp_ItemDoor::ClearFileGuts(stuff, lock);
  MCp_ItemDoor::OfferFreedNameGuts(stuff, lock);
  if (MC_StuffData* const data = MCp_ItemDoor::DataGuts(stuff, lock); data && U_IsOnMainThread())
    data->YourDiskCacheFileWasDeleted();
  if (auto const sortdir = MC_GlobalSortDir())
    sortdir->NoteChange();
}
