// A read-only look at a disk cache folder: what a host's start-up scan would adopt, and
// what it would delete, without letting the module near the files. Looking never deletes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <MC/host/Files.h>

namespace mccache {

struct Tally {
  uint64_t files = 0;
  uint64_t bytes = 0;
  void Add(uint64_t size) {
    ++files;
    bytes += size;
  }
};

struct FolderContents {
  Tally adoptable;                     // finished files of this application version
  std::map<std::string, Tally> byType; // the adoptable files by matchname
  Tally noFactory;                     // adoptable, but no payload type is registered
  Tally otherAppVersions;              // written under another application version word
  Tally damaged;                       // names that do not parse
  Tally unfinished;                    // temporary files of writes under way or cut short
  Tally other;                         // anything else the cache does not look at
  Tally all;                           // every file below the folder
};

// Walks `folder` (none when it does not exist) and sorts its files by what the module's
// scan would do with them under `appVersion`.
FolderContents LookAtFolder(voredod::Dir const& folder, uint32_t appVersion);

// Every file of this machine's folders of the versions under `root` other than
// `versionText`.
Tally OtherVersionFolders(std::u16string const& root, std::u16string const& versionText);

// "Render Node 2" from its folder's name "Disk Cache - Render Node 2.noindex".
std::string MachineName(std::u16string const& folderName);

// The files of the other machines' folders under `root` (every version together), by
// machine name; `machineDir` is this machine's folder name, left out.
std::map<std::string, Tally> OtherMachineFolders(std::u16string const& root,
                                                 std::u16string const& machineDir);

} // namespace mccache
