// The disk cache write path: deciding which items are worth writing, and writing them
// through a temporary file on the background disk executor.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/make_shared.hpp>

#include <ByteStreams.h>
#include <Diagnostics.h>

#include "MC_BackgroundThrottle.h"
#include "MC_Bag.h"
#include "MC_DiskCacheFormat.h"
#include "MC_DiskCachePrivate.h"
#include "MC_DiskItemNote.h"
#include "MC_DiskThroughput.h"
#include "MC_DiskTier.h"
#include "MC_Errors.h"
#include "MC_ItemDoor.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_ScCheckout.h"
#include "MC_SortDir.h"
#include "MC_StatisticsPrivate.h"
#include "MC_Stuff.h"

using boost::posix_time::time_duration;

namespace {

voredod::ProfileLog& kPrepAndWriteLog =
    voredod::CodeProfilerManager::Instance().GetLog("KX.render.MC_Stuff::PrepAndWrite");

constexpr double kMinReadBackSeconds = 0.001;
constexpr int kWriteCheckoutFlags = MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_MUST_BE_IN_MEMORY;

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

} // namespace

// ---- Deciding -------------------------------------------------------------------------

bool MCp_DiskCache::WorthWriting(MC_Stuff const& stuff, time_duration const& renderTime) {
  MC_StuffDataPtr const data = stuff.GetDataPtr();
  if (!data)
    return false;
  double const size = static_cast<double>(data->GetApproximateMemorySize());
  double const readBack =
      std::max(kMinReadBackSeconds, size / MCp_ThroughputEstimate() * MCp_DiskCacheMultiplier());
  return MCp_WholeMillisecondSeconds(renderTime.total_microseconds()) > readBack;
}

void MCp_DiskCache::MaybeWrite(MC_Stuff& stuff, time_duration const& renderTime) {
  // The cheap test first: most renders take under a millisecond, and a miss passes here.
  if (renderTime.total_microseconds() < 1000)
    return;
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  if (!exec)
    return;
  boost::shared_ptr<MC_Bag> const bag = stuff.GetBag();
  MC_StuffDataPtr const data = stuff.GetDataPtr();
  if (!WorthWriting(stuff, renderTime) || !stuff.IsInMemory() || stuff.IsOnDisk())
    return;
  if (!data || !data->CanDiskCache() || !bag || !bag->IsDiskCacheEnabled())
    return;
  QueueWrite(MC_StuffPtr(&stuff), exec);
}

void MCp_DiskCache::QueueWrite(MC_StuffPtr const& stuff, voredod::AsyncExecutorPtr const& exec) {
  // Counted down once the job has run, or when a stopped executor drops it.
  struct Queued {
    explicit Queued(MC_StuffPtr s) : stuff(std::move(s)) {
      MC_StuffDataPtr const data = stuff->GetDataPtr();
      bytes = data ? data->GetApproximateMemorySize() : 0;
      MCp_DiskItemNote::Of(*stuff).writes_queued.fetch_add(1, std::memory_order_relaxed);
      MCp_NoteWriteQueued(bytes);
    }
    ~Queued() { Done(); }
    void Done() {
      if (done.exchange(true))
        return;
      MCp_DiskItemNote::Of(*stuff).writes_queued.fetch_sub(1, std::memory_order_relaxed);
      MCp_NoteWriteDone(bytes);
    }
    MC_StuffPtr const stuff;
    uint64_t bytes = 0;
    std::atomic<bool> done{false};
  };
  MCp_DiskItemNote::Of(*stuff).wanted_on_disk.store(true, std::memory_order_relaxed);
  auto const queued = std::make_shared<Queued>(stuff);
  exec->Post(
      [queued] {
        MCp_DiskItemNote::ScWriteJob const job(*queued->stuff);
        WriteInBackground(queued->stuff);
        queued->Done();
      },
      0);
}

bool MCp_DiskCache::AwaitsWrite(MC_Stuff const& stuff) {
  MCp_DiskItemNote const* const note = MCp_DiskItemNote::Find(stuff);
  if (!note || note->writes_queued.load(std::memory_order_relaxed) <= 0)
    return false;
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  return exec && !exec->IsStopped();
}

void MCp_DiskCache::BringWritesForward() {
  MCp_DrainBackgroundWrites();
}

namespace {

// What a reclamation's write came to: the render is on disk; or a write still under way
// elsewhere (a disk thread, another reclamation's) or held by a flush guard may yet give it
// its file; or it can only be dropped (no room on disk, the disk cache turned off).
MC_Stuff::ReclaimWrite ReclaimOutcome(MC_Stuff const& stuff) {
  if (stuff.IsOnDisk())
    return MC_Stuff::ReclaimWrite::kWritten;
  bool const underWay = MCp_DiskItemNote::WriteJobRunning(stuff) ||
                        MCp_ItemDoor::BusyState(stuff) == MC_Stuff::kWritingToDisk ||
                        MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load() != 0;
  return underWay ? MC_Stuff::ReclaimWrite::kLater : MC_Stuff::ReclaimWrite::kUnwritable;
}

// The write on the reclaiming thread, counted only when it gave the render its file. False
// when a user's check-out refused the write's: the render is the user's for now, not one
// that cannot be written.
bool WriteForReclaim(MC_Stuff& stuff) {
  bool refused = false;
  if (MCp_DiskCache::WriteInBackground(MC_StuffPtr(&stuff), &refused))
    MCp_Add(MCp_Stats().disk_writes_brought_forward);
  return !refused;
}

} // namespace

MC_Stuff::ReclaimWrite MCp_DiskCache::WriteHereBeforeReclaim(MC_Stuff& stuff) {
  if (stuff.IsOnDisk())
    return MC_Stuff::ReclaimWrite::kWritten;
  if (!AwaitsWrite(stuff))
    return MC_Stuff::ReclaimWrite::kUnwritable;
  if (!MCp_DiskItemNote::WriteJobRunning(stuff) && !WriteForReclaim(stuff))
    return stuff.IsOnDisk() ? MC_Stuff::ReclaimWrite::kWritten : MC_Stuff::ReclaimWrite::kLater;
  return ReclaimOutcome(stuff);
}

// ---- Writing --------------------------------------------------------------------------

bool MCp_DiskCache::WriteInBackground(MC_StuffPtr const& stuff, bool* refused) {
  boost::shared_ptr<MC_SortDir> const sortdir = stuff->GetSortDir();
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  // Written meanwhile (a reclamation brought the write forward): nothing to check out.
  if (MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load() != 0 || !sortdir ||
      (exec && exec->IsStopped()) || stuff->IsOnDisk())
    return false;
  MC_ScCheckout receipt;
  MC_StuffDataPtr const data = stuff->GetDataPtr();
  if (!data)
    MCp_ThrowFailedVerification(__LINE__, "WriteToDiskAsync() called on stuff with no data");

  bool unused = false;
  bool& held = refused ? *refused : unused;
  boost::shared_ptr<MC_Bag> const bag = stuff->GetBag();
  if (bag && bag->IsDiskCacheEnabled()) {
    try {
      MCp_ScLock lock;
      if (bag->EnsureDiskSpace(data->GetApproximateMemorySize(), stuff->GetLastUseTime())) {
        held = true; // until the check-out is taken (a writeable holder throws)
        receipt.Checkout(stuff, kWriteCheckoutFlags);
        held = !receipt.DidCheckout();
      }
    } catch (...) {
      // No room, or no check-out: the item is simply not written this time.
    }
  }
  if (!receipt.DidCheckout())
    return false;
  bool written = false;
  if (MC_StuffDataPtr const current = stuff->GetDataPtr(); current && current->IsInMemory())
    written = Write(*stuff, bag);
  MCp_ScLock lock;
  if (receipt.DidCheckout())
    receipt.Checkin(MC_CheckinFlag_NO_TOUCH, time_duration());
  return written;
}

bool MCp_DiskCache::AttachFileGuts(MC_Stuff& stuff, boost::shared_ptr<voredod::File> const& file,
                                   uint64_t size, boost::shared_ptr<MC_Bag> const& bag,
                                   MCp_ScLock const& lock, bool existenceChecked) {
  // A scan may have attached this very file first, while the writer renamed it: the file
  // is recorded, and its size counted, only once. An item that has left the bag meanwhile
  // takes no file, since no eviction would ever find it there. The file itself may have
  // gone since the caller saw it (its former item removed or evicted, a purge): the cache
  // deletes files only under the module lock, so the check here is final.
  MCp_AssertLockHeld();
  if (MCp_ItemDoor::FileGuts(stuff, lock) || !bag ||
      bag.get() != MCp_ItemDoor::BagGuts(stuff, lock) || (!existenceChecked && !file->Exists()))
    return false;
  // A file attached to another item (one checked out writeable is out of the index) is
  // that item's alone: two items would count and delete it.
  if (!ClaimAttachedFileGuts(*file, lock))
    return false;
  MCp_ItemDoor::SetFileGuts(stuff, file, size, lock);
  // On disk now: no longer a render awaiting its write.
  if (MCp_DiskItemNote* const note = MCp_DiskItemNote::Find(stuff))
    note->wanted_on_disk.store(false, std::memory_order_relaxed);
  bag->AdjustDiskCacheSizeGuts(static_cast<int64_t>(size), lock);
  return true;
}

namespace {

void VerifyWriteArguments(MC_StuffData const* data, boost::shared_ptr<MC_Bag> const& bag,
                          voredod::Guid const& guid) {
  if (!data)
    MCp_ThrowFailedVerification(__LINE__, "PrepAndWrite() called on stuff with no data");
  if (!data->CanDiskCache())
    MCp_ThrowFailedVerification(__LINE__, "PrepAndWrite() called on non-diskcacheable stuff");
  if (!bag)
    MCp_ThrowFailedVerification(__LINE__, "PrepAndWrite() called with NULL bag");
  if (guid.IsNull())
    MCp_ThrowFailedVerification(__LINE__, "Passed invalid GUID");
}

// The name of the item's file, formed from its fields under the run's version `version`.
std::u16string WritersFileName(voredod::Guid const& guid, MC_StuffData const& data,
                               uint32_t version) {
  MCp_DiskCacheName fields;
  fields.guid = guid;
  fields.matchname = data.GetSubclassMatchname() ? data.GetSubclassMatchname() : "";
  fields.version = version;
  data.GetHeader(fields.header);
  return fields.Format();
}

// This run's version: the module's bag's, else that of the bag written to.
uint32_t RunVersion(MC_Bag const& bag) {
  boost::shared_ptr<MC_Bag> const global = MC_GlobalBag();
  return global ? global->GetAppVersion() : bag.GetAppVersion();
}

// Creates the subfolder, and the folder above it, when missing. A link planted in the
// cache's folder is not the cache's: nothing is written or adopted through it, so no file
// of the cache lands outside its folder.
void PrepareSubfolder(voredod::Dir const& subfolder) {
  try {
    if (!subfolder.Exists())
      subfolder.Create(); // with the folder, when that is missing too
  } catch (...) {
    // The write fails and cleans up if the folders are really missing.
  }
  if (subfolder.IsLink())
    throw voredod::kHostErr_NotAFolder;
}

// A file of this name attached to another item (an identical request held writeable
// outside the index) is that item's: the rename would replace it under its holder.
bool NamedFileTaken(voredod::File const& finished, MC_Stuff const& stuff) {
  MCp_ScLock lock;
  return MCp_DiskCache::IsAttachedFileGuts(finished, lock) && !stuff.IsOnDisk();
}

// What writing the temporary file came to: its size and the microseconds it took.
struct WrittenFile {
  uint64_t size;
  int64_t elapsed;
};

// Creates the temporary file and writes the payload into it, flushed to the disk, and
// folds the time it took into the throughput estimate. The file is created exclusively, in
// the open that writes it: a name taken (another process's writer of the same item) is
// that writer's file, and the failure must not delete it; `writing` turns true once the
// file is this write's own.
WrittenFile WriteTemporaryFile(voredod::File const& temporary, MC_StuffData const& data,
                               bool& writing) {
  int64_t const t0 = NowMicros();
  uint64_t size = 0;
  {
    voredod::OPlatformByteStream out(temporary, voredod::kStreamFlag_Sequential |
                                                    voredod::kStreamFlag_CreateExclusive);
    writing = true;
    data.Write(out);
    out.OSFlush();
    out.Close();
    size = out.Position();
  }
  int64_t const elapsed = NowMicros() - t0;
  MCp_FoldThroughputSample(data.GetApproximateMemorySize(), elapsed, true);
  return {size, elapsed};
}

// Gives the temporary file its finished name. The rename is durable only once the folder
// is synced: after a power cut the file could otherwise come back under its temporary
// name, which blocks the item's writes. Until then the write has not succeeded, and a
// failure deletes the finished file.
void RenameDurably(voredod::File& temporary, std::u16string const& name,
                   voredod::Dir const& subfolder) {
  temporary.Rename(name);
  subfolder.Sync();
}

// Deletes what a failed write leaves: the temporary file, or the finished one when the
// failure came after the rename, unless an item holds it by then (a scan may adopt the
// finished file before the writer gives it to its item).
void DeleteUnlessHeld(voredod::File const& file) {
  MCp_ScLock lock;
  if (MCp_DiskCache::IsAttachedFileGuts(file, lock))
    return;
  MCp_DiskCacheDeletions().fetch_add(1, std::memory_order_relaxed);
  file.Delete();
}

// Counts the finished write, gives the file to the item and offers it to the shared tier,
// unless the tier took the render from memory already.
// True when the item took the file.
bool PublishWrittenFile(MC_Stuff& stuff, boost::shared_ptr<voredod::File> const& file,
                        WrittenFile const& written, boost::shared_ptr<MC_Bag> const& bag) {
  uint64_t const size = written.size;
  int64_t const elapsed = written.elapsed;
  MCp_Add(MCp_Stats().disk_writes);
  MCp_Add(MCp_Stats().disk_write_bytes, size);
  MCp_Add(MCp_Stats().disk_write_micros, static_cast<uint64_t>(elapsed));
  bool attached = false;
  {
    MCp_ScLock lock;
    attached = MCp_DiskCache::AttachFileGuts(stuff, file, size, bag, lock);
    boost::shared_ptr<MC_SortDir> const sortdir = MC_GlobalSortDir();
    if (!attached && sortdir && sortdir->SupersededGuts(stuff, lock)) {
      // The item was retired while it was written by a render that stands in for it: its
      // file goes as the item did, rather than bring the retired render back. (Its name is
      // its own request's, not the other item's.)
      DeleteUnlessHeld(*file);
    } else if (!attached) {
      // The item left the cache while it was written. The file is entered as any file
      // found in the folder is: it joins an item for the same request, or becomes one.
      // (Deleting it could take the file of such an item, which the rename replaced.)
      voredod::File finished(*file);
      MCp_DiskCache::EnterFile(finished);
    }
    if (sortdir)
      sortdir->NoteChange();
  }
  // After the item holds its file: the shared tier publishes it, unless it publishes the
  // render from memory.
  MCp_Shared().FileWritten(stuff, *file);
  return attached;
}

} // namespace

bool MCp_DiskCache::Write(MC_Stuff& stuff, boost::shared_ptr<MC_Bag> const& bag) {
  voredod::CodeProfiler profile(kPrepAndWriteLog, 6);
  // A purge empties the folder meanwhile: the write stands down, as the background writer
  // does.
  MCp_ScFolderWrite const inFolder;
  if (!inFolder.Entered())
    return false;
  U_ScQuietErrors const quiet;
  boost::shared_ptr<voredod::File> temporary;
  bool writing = false; // inside the claimed write: a failure deletes the temporary file
  int32_t err = 0;
  try {
    MC_StuffDataPtr const data = stuff.GetDataPtr();
    VerifyWriteArguments(data.get(), bag, stuff.GetGuid());
    std::u16string const name = WritersFileName(stuff.GetGuid(), *data, RunVersion(*bag));
    voredod::Dir const subfolder(bag->GetDiskCacheDirSpec(), MCp_DiskCacheSubfolderName(name));
    PrepareSubfolder(subfolder);
    temporary = boost::make_shared<voredod::File>(subfolder, name + MCp_kTemporarySuffix);
    voredod::File finished(subfolder, name);
    EnterFile(finished); // a finished file of this name is adopted, not rewritten

    bool const namedFileTaken = NamedFileTaken(finished, stuff);
    MC_Stuff::ScBusyClaim const claim(stuff, MC_Stuff::kWritingToDisk);
    if (namedFileTaken || !claim.Claimed() || stuff.IsOnDisk())
      return false;
    WrittenFile const written = WriteTemporaryFile(*temporary, *data, writing);
    RenameDurably(*temporary, name, subfolder);
    writing = false;
    return PublishWrittenFile(stuff, temporary, written, bag);
  } catch (int32_t code) {
    err = code;
  } catch (std::exception const& e) {
    err = U_TranslateAndReportException(e);
  }
  if (err != 0 && writing && temporary)
    DeleteUnlessHeld(*temporary);
  return false;
}

bool MCp_DiskCache::TakesFiles() {
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  return bag && bag->IsDiskCacheEnabled();
}

int64_t MCp_DiskCache::SizeLimit() {
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  return bag ? bag->GetDiskCacheSizeLimit() : 0;
}

std::u16string MCp_DiskCache::FileNameOf(voredod::Guid const& guid, MC_StuffData const& data) {
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  return WritersFileName(guid, data, bag ? bag->GetAppVersion() : 0);
}

bool MCp_DiskCache::StoreFileDurably(MC_StuffPtr const& stuff, std::u16string const& name,
                                     unsigned char const* bytes, uint64_t length) noexcept {
  boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
  // A purge empties the folder meanwhile; the background writer stays away then too.
  if (MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load() != 0 || !bag)
    return false;
  MCp_ScFolderWrite const inFolder;
  if (!inFolder.Entered())
    return false;
  U_ScQuietErrors const quiet;
  boost::shared_ptr<voredod::File> file;
  bool writing = false; // a failure deletes the temporary (or the renamed) file
  try {
    {
      MCp_ScLock lock;
      if (!bag->EnsureDiskSpace(static_cast<long long>(length), stuff->GetLastUseTime()))
        return false;
    }
    voredod::Dir const subfolder(bag->GetDiskCacheDirSpec(), MCp_DiskCacheSubfolderName(name));
    PrepareSubfolder(subfolder);
    if (voredod::File(subfolder, name).Exists())
      return false; // a file not yet entered by the scan: it is that file's name
    file = boost::make_shared<voredod::File>(subfolder, name + MCp_kTemporarySuffix);
    file->Create(true); // exclusive: a writer of the same item owns a file of this name
    writing = true;
    {
      voredod::OPlatformByteStream out(*file, voredod::kStreamFlag_Sequential);
      out.Write(bytes, length);
      out.OSFlush();
      out.Close();
    }
    RenameDurably(*file, name, subfolder);
    writing = false;
    MCp_ScLock lock;
    if (!AttachFileGuts(*stuff, file, file->Size(), bag, lock)) {
      voredod::File finished(*file);
      EnterFile(finished);
    }
    if (auto const sortdir = MC_GlobalSortDir())
      sortdir->NoteChange();
    return true;
  } catch (...) {
    if (writing && file)
      DeleteUnlessHeld(*file);
    return false;
  }
}
