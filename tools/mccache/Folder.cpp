#include "Folder.h"

#include <exception>

#include <Strings.h>

#include <MC.h>
#include <MC_DiskCacheFormat.h>
#include <MC_DiskCachePrivate.h>

namespace mccache {

namespace {

bool EndsWith(std::u16string const& text, std::u16string const& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

FolderContents LookAtFolder(voredod::Dir const& folder, uint32_t appVersion) {
  FolderContents c;
  std::u16string const extension = MCp_kDiskCacheExtension;
  for (voredod::RecursiveFileIterator it(folder); !it.Done(); it.Next()) {
    uint64_t size = 0;
    try {
      size = it.Size();
    } catch (int32_t) {
      continue; // gone since it was listed
    }
    c.all.Add(size);
    std::u16string const name = it.GetFile().GetName();
    if (EndsWith(name, extension + MCp_kTemporarySuffix)) {
      c.unfinished.Add(size);
      continue;
    }
    if (!EndsWith(name, extension)) {
      c.other.Add(size);
      continue;
    }
    try {
      MCp_DiskCacheName const parsed = MCp_DiskCacheName::Parse(name, appVersion);
      MC_StuffDataPtr const payload =
          MC_StuffData::CreateSubclass(parsed.matchname.c_str(), parsed.header);
      c.adoptable.Add(size);
      c.byType[parsed.matchname].Add(size);
      if (!payload)
        c.noFactory.Add(size);
    } catch (int32_t code) {
      (code == MC_Err_WrongVersion ? c.otherAppVersions : c.damaged).Add(size);
    } catch (std::exception const&) {
      c.damaged.Add(size);
    }
  }
  return c;
}

namespace {

// Adds every file below `folder` (none through a link: it leads out of the cache's folders).
void AddFilesBelow(voredod::Dir const& folder, Tally& t) {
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
  if (name.rfind(head, 0) == 0 && EndsWith(name, tail) && name.size() > head.size() + tail.size())
    name = name.substr(head.size(), name.size() - head.size() - tail.size());
  return voredod::UTF16to8(name);
}

Tally OtherVersionFolders(std::u16string const& root, std::u16string const& versionText) {
  Tally t;
  try {
    voredod::Dir const product(root + MCp_NeradKXDirs());
    if (!product.Exists())
      return t;
    std::u16string const machineName = MCp_GetMachineDirName();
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
    voredod::Dir const product(root + MCp_NeradKXDirs());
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
