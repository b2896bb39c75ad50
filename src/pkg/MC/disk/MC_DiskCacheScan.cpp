// The folder scan: files left by earlier runs (and other processes of the same version)
// become on-disk items, so a restarted host reads results back instead of rendering them.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <boost/make_shared.hpp>

#include <Strings.h>

#include "MC_BackgroundThrottle.h"
#include "MC_Bag.h"
#include "MC_DiskCacheFormat.h"
#include "MC_DiskCachePrivate.h"
#include "MC_DiskTier.h"
#include "MC_Errors.h"
#include "MC_Module.h"
#include "MC_ModuleLock.h"
#include "MC_ModulePrivate.h"
#include "MC_ScCheckout.h"
#include "MC_SortDir.h"
#include "MC_StatisticsPrivate.h"

using voredod::File;
using voredod::FileTime;

namespace {

constexpr uint32_t kRescanDelayMs = 60000;
// The scan's own search is no request of the host's: it counts as no look-up.
constexpr int kAdoptFlags =
    MC_CheckoutFlag_READ_ONLY | MC_CheckoutFlag_ACCEPT_ON_DISK | MCp_CheckoutFlag_UNCOUNTED;
// File creation times come from the kernel's coarse clock: a file created just after a
// walk starts can carry a time slightly before the walk's precise start. The watermark is
// taken this much earlier so such a file is entered by the next run; re-entering a file
// that is already known changes nothing.
constexpr std::chrono::seconds kWatermarkMargin(1);

std::atomic<int64_t> S_last_scan_time{std::numeric_limits<int64_t>::min()}; // microseconds
std::atomic<bool> S_never_scannedB{false}; // true once a run has passed its gates

int64_t Micros(FileTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// When a file arrived under its name. A writer creates its temporary file, writes it, then
// renames it, and the renamed file keeps the temporary file's birth time. Another process's
// write that outlasts the margin above would give a file born before a walk that could not
// see it yet (it still had its temporary name), and no later walk would enter it. The
// rename sets the status change time, so a file counts from the later of the two.
FileTime ArrivalTime(voredod::FileStat const& stat) {
  return std::max(stat.created, stat.changed);
}

bool ExecutorStopped() {
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  return !exec || exec->IsStopped();
}

bool UserInterfaceAllowsScan() {
  if (UI_NodeManager::Get(true))
    return UI_NodeManager::Get(false)->IsApplicationFrontmost() || MCp_IsHeadless();
  return MCp_IsHeadless();
}

// What a walk of the folder saw of a file: its size, and the cache's count of file
// deletions when the walk began.
struct ListedFile {
  uint64_t size;
  uint64_t deletions;
};

struct WorkItem {
  File file;
  int64_t created;
  ListedFile listed;
};

// Whether the file's name ends in the cache's extension, as File::GetExtension would tell
// (a name that is the extension alone has none), looked at in place: the scan asks it of
// every file, and converting each name costs more than the question.
bool HasCacheExtension(File const& file) {
  static std::string const extension = voredod::UTF16to8(MCp_kDiskCacheExtension);
  std::string const& path = file.NativePath();
  size_t const n = extension.size();
  // Something other than the separator before it: the name is more than the extension.
  return path.size() > n && path[path.size() - n - 1] != '/' &&
         path.compare(path.size() - n, n, extension) == 0;
}

bool WrongExtension(WorkItem const& w) {
  return !HasCacheExtension(w.file);
}

bool SortByCreateDate(WorkItem const& a, WorkItem const& b) {
  return a.created > b.created;
}

} // namespace

namespace {

// Whether `file` may be a finished cache file, to be entered. A temporary file (a write
// under way, or one cut short by a crash) or a stray is no finished file: it is neither
// entered nor deleted, as the walk of the folder leaves it. Entered, a file still being
// written would be read back incomplete. Throws for a file that is to be deleted.
bool MayBeFinishedFile(File const& file, ListedFile const* listed) {
  if (!HasCacheExtension(file))
    return false;
  // Looking a file up by its path costs a lookup of every folder on the way, more than
  // the rest of entering it: a file listed by the walk is taken as the walk saw it.
  if (!listed && !file.Exists())
    return false;
  // A link where a cache file should be is a stranger, as a foreign file is: the link is
  // deleted, and its target, wherever it is, is never entered, counted or read. (The walk
  // lists no links.)
  if (!listed && file.IsLink())
    throw MC_Err_WrongVersion;
  return true;
}

// The fields of a cache file's name. Only the name the writer forms from these fields is
// a cache file: another spelling of the same fields (a GUID in upper case, another text
// of the same header) would be a second file for one item, which no item would count or
// evict. Throws for such a file.
MCp_DiskCacheName WritersFields(File const& file, MC_Bag const& bag) {
  std::u16string const fileName = file.GetName();
  MCp_DiskCacheName const name = MCp_DiskCacheName::Parse(fileName, bag.GetAppVersion());
  if (fileName != name.Format())
    throw voredod::kHostErr_BadName;
  return name;
}

// Whether the listed file is surely still there. The file may have gone since it was
// listed, with the item that had it. The cache deletes its files under the module lock:
// when it deleted none since the walk began, the listed file is still there. (A file
// deleted behind the cache's back, by another process, is met by its read, as a damaged
// file is.) Requires: the module lock.
bool StillThereSinceListedGuts(ListedFile const* listed, MCp_ScLock const&) MC_REQUIRES(S_mutex) {
  MCp_AssertLockHeld();
  return listed && MCp_DiskCacheDeletions().load(std::memory_order_relaxed) == listed->deletions;
}

// Enters the file as a new on-disk item of its own. Requires: the module lock.
void AdoptAsNewItemGuts(File const& file, MC_StuffPtr const& found,
                        boost::shared_ptr<File> const& handle, uint64_t size,
                        boost::shared_ptr<MC_Bag> const& bag, bool stillThere,
                        MCp_ScLock const& lock) MC_REQUIRES(S_mutex) {
  MCp_AssertLockHeld();
  if (!stillThere && !file.Exists())
    return; // no item for a missing file
  found->AddToBagAndSortDir(bag, boost::posix_time::time_duration());
  if (MCp_DiskCache::AttachFileGuts(*found, handle, size, bag, lock, true))
    MCp_Add(MCp_Stats().scan_files_adopted);
}

// Deletes a file the scan could not enter, unless an item holds it now: entering may fail
// for the item's own file (its payload threw while requests were compared), or for a name
// whose file vanished and came back from the writer between two looks. A file gone needs
// no deleting. Under the module lock, where the cache attaches and deletes its files.
void DeleteUnlessHeld(File const& file, int32_t err) {
  MCp_ScLock lock;
  if (err == voredod::kHostErr_FileNotFound || MCp_DiskCache::IsAttachedFileGuts(file, lock))
    return;
  MCp_DiskCacheDeletions().fetch_add(1, std::memory_order_relaxed);
  MCp_Add(MCp_Stats().scan_files_deleted);
  file.Delete();
}

// Enters one finished file as MCp_DiskCache::EnterFile does. A file that a walk of the
// folder has listed (`listed`) is not looked at again while the cache has deleted no file
// since the walk began; a null `listed` looks the file up.
void EnterListedFile(File& file, ListedFile const* listed) {
  U_ScQuietErrors const quiet;
  int32_t err = 0;
  try {
    if (!MayBeFinishedFile(file, listed))
      return;
    boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
    if (!bag)
      return;
    MCp_DiskCacheName const name = WritersFields(file, *bag);
    MC_StuffDataPtr const payload =
        MC_StuffData::CreateSubclass(name.matchname.c_str(), name.header);
    MC_StuffPtr const found(new MC_Stuff(payload));
    auto const handle = boost::make_shared<File>(file);
    uint64_t const size = listed ? listed->size : file.Size();
    found->SetGuid(name.guid);

    MC_ScCheckout receipt;
    int const result = receipt.FindAndCheckout(found, kAdoptFlags);
    receipt.SetCheckinFlags(MC_CheckinFlag_NO_TOUCH); // a file that joins nothing touches nothing
    MCp_ScLock lock;
    // A file already attached to an item (one checked out writeable is out of the index)
    // stays that item's alone.
    if (MCp_DiskCache::IsAttachedFileGuts(file, lock))
      return;
    bool const stillThere = StillThereSinceListedGuts(listed, lock);
    // The file belongs to an item whose request is identical to its own. One that can only
    // satisfy it (a higher resolution of the same frame) would serve the file's bytes as
    // its own after a purge: the file becomes an item of its own instead.
    MC_Stuff* const known = result == MC_CheckoutResult_FAILED ? nullptr : receipt.GetStuff();
    MC_StuffData const* const knownKey = known ? known->GetFindKeyData(lock) : nullptr;
    if (!knownKey || !knownKey->IdenticalRequest(payload.get())) {
      AdoptAsNewItemGuts(file, found, handle, size, bag, stillThere, lock);
      return;
    }
    if (MCp_DiskCache::AttachFileGuts(*known, handle, size, bag, lock, stillThere)) {
      MCp_Add(MCp_Stats().scan_files_adopted);
      receipt.SetCheckinFlags(0); // adopted as before: the item is touched
    } else if (known->IsOnDisk() && (stillThere || file.Exists())) {
      // The item has a file of its own elsewhere: this one is a second copy.
      throw voredod::kHostErr_BadName;
    }
  } catch (int32_t code) {
    err = code;
  } catch (std::exception const& e) {
    err = U_TranslateAndReportException(e);
  }
  if (err != 0)
    DeleteUnlessHeld(file, err);
}

// Whether a run may go ahead: no purge is emptying the folder, the executor runs, the disk
// cache is on (checked from the second run on), and the host's state allows it.
bool ScanMayRun() {
  return MCp_ScPauseAsyncDiskCacheAndFlushQueue::S_flushing.load() == 0 && !ExecutorStopped() &&
         (!S_never_scannedB.load() || (MC_GlobalBag() && MC_GlobalBag()->IsDiskCacheEnabled())) &&
         UserInterfaceAllowsScan();
}

// The cache's count of file deletions, read under the lock, so that a deletion counted
// after it also happened after it.
uint64_t DeletionsSoFar() {
  MCp_ScLock lock;
  return MCp_DiskCacheDeletions().load(std::memory_order_relaxed);
}

// Walks the folder into `work`: the cache files it lists, newest first.
void ListCacheFiles(voredod::RecursiveFileIterator& it, uint64_t deletions,
                    std::vector<WorkItem>& work) {
  for (; !it.Done() && !ExecutorStopped(); it.Next()) {
    try {
      voredod::FileStat const& stat = it.Stat();
      work.push_back({it.GetFile(), Micros(ArrivalTime(stat)), {stat.size, deletions}});
    } catch (int32_t) {
      // Gone between listing and asking its time: nothing to enter.
    }
  }
  work.erase(std::remove_if(work.begin(), work.end(), WrongExtension), work.end());
  std::stable_sort(work.begin(), work.end(), SortByCreateDate);
}

// Files adopted from a run with a higher limit count against this one now, not only at
// the next write: the least recently used go until the folder fits.
void FitFolderToLimit(boost::shared_ptr<MC_Bag> const& bag) {
  if (bag && bag->GetCurrentDiskCacheSize() > bag->GetDiskCacheSizeLimit())
    bag->EnsureDiskSpace(0, boost::posix_time::pos_infin);
}

void QueueNextRun(MC_SortDir& sortdir) {
  voredod::AsyncExecutorPtr const exec = MCp_AsyncDiskExecutor();
  if (exec && !exec->IsStopped() && !MCp_IsHeadless()) {
    boost::shared_ptr<MC_SortDir> const self = sortdir.shared_from_this();
    exec->Post([self] { MCp_DiskCache::ScanFolder(*self); }, kRescanDelayMs);
  }
}

} // namespace

void MCp_DiskCache::EnterFile(File& file) {
  if (MC_GlobalSortDir())
    EnterListedFile(file, nullptr);
}

void MCp_DiskCache::ScanFolder(MC_SortDir& sortdir) {
  U_ScQuietErrors const quiet;
  if (ScanMayRun()) {
    S_never_scannedB = true;
    try {
      boost::shared_ptr<MC_Bag> const bag = MC_GlobalBag();
      voredod::Dir const folder = bag ? bag->GetDiskCacheDirSpec() : voredod::Dir();
      int64_t const start = Micros(std::chrono::system_clock::now());
      uint64_t const deletions = DeletionsSoFar();
      std::vector<WorkItem> work;
      voredod::RecursiveFileIterator it(folder);
      ListCacheFiles(it, deletions, work);
      int64_t const watermark = S_last_scan_time.load();
      // Each file is entered as MC_ScanOneDiskCacheFile enters it, through the global sort
      // directory, with the size the walk saw.
      boost::shared_ptr<MC_SortDir> const global = MC_GlobalSortDir();
      for (WorkItem& w : work) {
        if (!global || ExecutorStopped() || w.created < watermark)
          break;
        EnterListedFile(w.file, &w.listed);
      }
      // A walk that could not list a folder saw none of its files: the next run must still
      // enter them, however long ago they arrived, so the watermark stays where it was.
      if (it.SkippedFolders() == 0)
        S_last_scan_time = start - std::chrono::microseconds(kWatermarkMargin).count();
      FitFolderToLimit(bag);
    } catch (int32_t) {
    } catch (std::exception const& e) {
      U_TranslateAndReportException(e);
    }
  }
  QueueNextRun(sortdir);
}

void MCp_ResetScanStateForTesting() {
  S_last_scan_time = std::numeric_limits<int64_t>::min();
  S_never_scannedB = false;
  MCp_ResetKickstartForTesting();
}
