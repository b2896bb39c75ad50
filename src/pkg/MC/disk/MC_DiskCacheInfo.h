// What a host (or a tool that inspects a cache) may learn of the disk cache without the
// module's internals: where the folders are, what a file's name says, the application
// version word, and the renders still waiting for their write.
//
// The layout under a disk cache root, as SetDiskCacheInfo makes it:
//
//   `ROOT/Nerad/Ostrafex/VERSION/Disk Cache - MACHINE.noindex/`
//
// where VERSION is the host's internal version text and MACHINE the computer's name
// (U_GetComputerName; a host application sets another with U_SetComputerName). The folder
// holds the finished files in subfolders of two characters and, while a write is under
// way, its temporary file.
//
// Every function here may be called on any thread, before MC_Birth as well as after; none
// makes, changes or deletes a file or folder, and none takes the module lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <MC/host/Files.h>
#include <MC/host/Guid.h>

#include "MC_Export.h"

// ---- Folders ---------------------------------------------------------------------------

// The folder under `root` that holds one folder per host internal version:
// `ROOT/Nerad/Ostrafex`. Nothing is made.
MC_API voredod::Dir MC_GetDiskCacheProductFolder(voredod::Dir const& root);

// The name of this machine's folder inside a version's folder: `Disk Cache - NAME.noindex`,
// from U_GetComputerName with the characters a file name cannot hold replaced by "-" (a
// machine that reports no name gets the localized "This Computer"). Throws the host's int
// code when the name cannot be read.
MC_API std::u16string MC_GetMachineFolderName();

// The disk cache folder that SetDiskCacheInfo(root, ...) uses on this machine when the
// host's internal version is `version`: `PRODUCT/VERSION/MACHINE`, from the two calls above.
// Nothing is made (SetDiskCacheInfo makes it). Throws as MC_GetMachineFolderName.
MC_API voredod::Dir MC_GetDiskCacheFolder(voredod::Dir const& root, std::u16string const& version);

// ---- File names ------------------------------------------------------------------------

// What a file in a disk cache folder is to the cache's start-up scan, by its name alone.
enum MC_DiskCacheFileKind : int {
  MC_DiskCacheFile_Finished = 0,     // a finished file of the application version asked about
  MC_DiskCacheFile_OtherVersion = 1, // a finished file of another application version word
  MC_DiskCacheFile_Damaged = 2,      // named as a finished file, but the name does not parse
  MC_DiskCacheFile_Unfinished = 3,   // the temporary file of a write under way or cut short
  MC_DiskCacheFile_Other = 4,        // any other file: the cache does not look at it
};

// A disk cache file's name, parsed. The fields are set for a finished file only.
struct MC_DiskCacheFileName {
  MC_DiskCacheFileKind kind = MC_DiskCacheFile_Other; // what the start-up scan makes of it
  voredod::Guid guid;                                 // the item's GUID
  std::string matchname;                              // the payload type's matchname (ASCII)
  std::vector<unsigned char> header;                  // the payload's header bytes
};

// Parses the name (not the path) of a file found in a disk cache folder, as the start-up
// scan does under the application version word `appVersion` (as given to SetDiskCacheInfo;
// its top bit is not kept). Throws nothing but std::bad_alloc.
MC_API MC_DiskCacheFileName MC_ParseDiskCacheFileName(std::u16string const& fileName,
                                                      uint32_t appVersion);

// ---- The application version word -----------------------------------------------------

// The application version word for the host's 7-bit version number (SetDiskCacheInfo's
// `appVersion`): bits 26-29 hold the number's upper four bits, bits 19-21 its lower three.
// The purge checks that the word agrees with the host's internal version text before it
// deletes anything.
MC_API uint32_t MC_PackVersionNumber(uint32_t number);
// The 7-bit version number an application version word holds (the inverse of
// MC_PackVersionNumber on its bits).
MC_API uint32_t MC_UnpackVersionNumber(uint32_t word);

// ---- The background writer -------------------------------------------------------------

// The finished renders queued for a background write and not yet written (nor dropped).
struct MC_UnwrittenRenders {
  int64_t count = 0; // the renders
  int64_t bytes = 0; // their payloads' sizes
};
// A snapshot of the write queue; no lock is taken.
MC_API MC_UnwrittenRenders MC_GetUnwrittenRenders();
