/*
 * Sorts the files under a disk cache folder into tallies by what the module's start-up scan would
 * do with each: the name is parsed against an application version, and for a finished file the
 * payload factory is asked to build from its header. It also totals this machine's folders of
 * other versions, and other machines' folders under the root. A file that cannot be sized is
 * skipped. A failure while walking the product folder returns the tallies summed so far.
 */
#include "Folder.h"

#include <exception>

#include <MC/MC.h>
#include <MC/host/Strings.h>

namespace mccache {

namespace {

// The size check comes first, so the subtraction cannot wrap.
bool EndsWith(std::u16string const& text, std::u16string const& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A finished file of this version: by its type, and whether a factory can rebuild its
// payload. A header its factory refuses (throws) makes the file as good as damaged.
void AddFinished(FolderContents& c, MC_DiskCacheFileName const& name, uint64_t size) {
  MC_StuffDataPtr payload;
  try {
    // A header that makes the factory throw an int32_t or a std::exception counts as damaged, and
    // not as adoptable.
    payload = MC_StuffData::CreateSubclass(name.matchname.c_str(), name.header);
  } catch (int32_t) {
    c.damaged.Add(size);
    return;
  } catch (std::exception const&) {
    c.damaged.Add(size);
    return;
  }
  c.adoptable.Add(size);
  c.byType[name.matchname].Add(size);
  // A null payload with no throw still counts as adoptable and by type; it is also counted apart.
  if (!payload)
    c.noFactory.Add(size);
}

} // namespace

FolderContents LookAtFolder(voredod::Dir const& folder, uint32_t appVersion) {
  FolderContents c;
  for (voredod::RecursiveFileIterator it(folder); !it.Done(); it.Next()) {
    uint64_t size = 0;
    try {
      // A file whose size throws is left out of every tally, including all.
      size = it.Size();
    } catch (int32_t) {
      continue; // gone since it was listed
    }
    c.all.Add(size);
    MC_DiskCacheFileName const name = MC_ParseDiskCacheFileName(it.GetFile().GetName(), appVersion);
    switch (name.kind) {
    case MC_DiskCacheFile_Finished:
      AddFinished(c, name, size);
      break;
    case MC_DiskCacheFile_OtherVersion:
      c.otherAppVersions.Add(size);
      break;
    case MC_DiskCacheFile_Damaged:
      c.damaged.Add(size);
      break;
    case MC_DiskCacheFile_Unfinished:
      c.unfinished.Add(size);
      break;
    case MC_DiskCacheFile_Other:
      c.other.Add(size);
      break;
    }
  }
  return c;
}

namespace {

// Adds every file below `folder` (none through a link: it leads out of the cache's folders).
void AddFilesBelow(voredod::Dir const& folder, Tally& t) {
  // Only the given folder is checked for being a link.
  if (folder.IsLink())
    return;
  for (voredod::RecursiveFileIterator it(folder); !it.Done(); it.Next()) {
    try {
      t.Add(it.Size());
    } catch (int32_t) {
    }
  }
}

} // namespace

// "Render Node 2" from "Disk Cache - Render Node 2.noindex"; another name as it is.
std::string MachineName(std::u16string const& folderName) {
  std::u16string const head = u"Disk Cache - ", tail = u".noindex";
  std::u16string name = folderName;
  // The head is 13 units and the tail 8, so "Disk Cache - Render Node 2.noindex" (34) gives
  // substr(13, 13), "Render Node 2". The length test keeps "Disk Cache - .noindex" as it is.
  if (name.rfind(head, 0) == 0 && EndsWith(name, tail) && name.size() > head.size() + tail.size())
    name = name.substr(head.size(), name.size() - head.size() - tail.size());
  return voredod::UTF16to8(name);
}

Tally OtherVersionFolders(std::u16string const& root, std::u16string const& versionText) {
  Tally t;
  try {
    voredod::Dir const product = MC_GetDiskCacheProductFolder(voredod::Dir(root));
    if (!product.Exists())
      return t;
    std::u16string const machineName = MC_GetMachineFolderName();
    // Each version folder not named versionText adds only this machine's subfolder.
    for (voredod::Dir const& version : product.Subdirs())
      if (version.GetName() != versionText)
        AddFilesBelow(voredod::Dir(version, machineName), t);
  } catch (int32_t) {
  } catch (std::exception const&) {
  }
  return t;
}

std::map<std::string, Tally> OtherMachineFolders(std::u16string const& root,
                                                 std::u16string const& machineDir) {
  std::map<std::string, Tally> machines;
  try {
    voredod::Dir const product = MC_GetDiskCacheProductFolder(voredod::Dir(root));
    // A product folder that is a link is not walked at all.
    if (!product.Exists() || product.IsLink())
      return machines;
    for (voredod::Dir const& version : product.Subdirs())
      for (voredod::Dir const& machine : version.Subdirs())
        if (machine.GetName() != machineDir)
          AddFilesBelow(machine, machines[MachineName(machine.GetName())]);
  } catch (int32_t) {
  } catch (std::exception const&) {
  }
  return machines;
}

} // namespace mccache
