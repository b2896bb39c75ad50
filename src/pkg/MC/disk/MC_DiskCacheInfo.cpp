// The public view of the disk cache's folders and file names (MC_DiskCacheInfo.h): each
// call forwards to the internal that the cache itself uses, so that what a host is told is
// what the cache does.
#include "MC_DiskCacheInfo.h"

#include <exception>

#include "MC_BackgroundThrottle.h"
#include "MC_DiskCacheFormat.h"
#include "MC_DiskCachePrivate.h"
#include "MC_Errors.h"

namespace {

// The size test comes first so the offset cannot wrap below zero; an empty tail matches any text.
bool EndsWith(std::u16string const& text, std::u16string const& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

voredod::Dir MC_GetDiskCacheProductFolder(voredod::Dir const& root) {
  return voredod::Dir(root.FullPath() + MCp_NeradKXDirs());
}

std::u16string MC_GetMachineFolderName() {
  return MCp_GetMachineDirName();
}

voredod::Dir MC_GetDiskCacheFolder(voredod::Dir const& root, std::u16string const& version) {
  voredod::Dir const versionFolder(root.FullPath() + MCp_NeradKXDirs() + MCp_KXVersDir(version));
  return voredod::Dir(versionFolder, MCp_GetMachineDirName());
}

MC_DiskCacheFileName MC_ParseDiskCacheFileName(std::u16string const& fileName,
                                               uint32_t appVersion) {
  MC_DiskCacheFileName result;
  std::u16string const extension = MCp_kDiskCacheExtension;
  // A ".kxcache.tmp" name belongs to a write's temporary file and is never parsed.
  if (EndsWith(fileName, extension + MCp_kTemporarySuffix)) {
    result.kind = MC_DiskCacheFile_Unfinished;
    return result;
  }
  if (!EndsWith(fileName, extension))
    return result; // MC_DiskCacheFile_Other
  try {
    // The top bit is masked here as SetFolder masks it when it stores app_version, so a word with
    // that bit set is checked as the scan checks it.
    MCp_DiskCacheName parsed = MCp_DiskCacheName::Parse(fileName, appVersion & 0x7FFFFFFFu);
    result.guid = parsed.guid;
    result.matchname = std::move(parsed.matchname);
    result.header = std::move(parsed.header);
    result.kind = MC_DiskCacheFile_Finished;
  } catch (int32_t code) {
    result.kind =
        code == MC_Err_WrongVersion ? MC_DiskCacheFile_OtherVersion : MC_DiskCacheFile_Damaged;
  } catch (std::bad_alloc const&) {
    // An allocation failure passes on instead of being reported as a damaged name.
    throw;
  } catch (std::exception const&) {
    result.kind = MC_DiskCacheFile_Damaged;
  }
  return result;
}

uint32_t MC_PackVersionNumber(uint32_t number) {
  return MCp_PackVersionNumber(number);
}

uint32_t MC_UnpackVersionNumber(uint32_t word) {
  return MCp_UnpackVersionNumber(word);
}

MC_UnwrittenRenders MC_GetUnwrittenRenders() {
  MCp_UnwrittenRenders const u = MCp_GetUnwrittenRenders();
  return {u.count, u.bytes};
}
