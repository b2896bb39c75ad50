// The disk cache file format: names, folder layout and the temporary name.
//
// A finished file lives at <disk cache folder>/<first two characters of its name>/<name>,
// where the name is five fields joined by ".":
//
//   <GUID text>.<matchname>.<version in upper-case hex>.<header text>.kxcache
//
// The header text is the payload's header bytes in base64 with every "/" turned into "-"
// (base64 has no "." and no "-", so the fields split cleanly and the mapping reverses).
// While a file is written its name is the final name followed by ".tmp". The content is
// exactly what the payload's Write emits; the cache adds nothing around it.
//
// This is the only place that forms or parses names; the writer and the scan both use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Guid.h>

#include "MC_Export.h"

extern char16_t const MCp_kDiskCacheExtension[]; // u".kxcache"
extern char16_t const MCp_kTemporarySuffix[];    // u".tmp"

struct MCp_DiskCacheName {
  voredod::Guid guid;
  std::string matchname; // ASCII
  uint32_t version = 0;
  std::vector<unsigned char> header;

  // The file name of these fields.
  std::u16string Format() const;
  // Parses the first four fields of a file name; the remainder is not looked at. Throws
  // the host's int code for a GUID or version text that does not convert, and 9 when the
  // version is not `expectedVersion`.
  static MCp_DiskCacheName Parse(std::u16string const& fileName, uint32_t expectedVersion);
};

// The subfolder a file of this name lives in: its first two characters.
std::u16string MCp_DiskCacheSubfolderName(std::u16string const& fileName);

// The host's 7-bit version number in the application version word: bits 26-29 hold the
// number's upper four bits, bits 19-21 its lower three. The purge checks that the word
// agrees with the host's internal version text before it deletes anything.
uint32_t MCp_PackVersionNumber(uint32_t number);
uint32_t MCp_UnpackVersionNumber(uint32_t word);
