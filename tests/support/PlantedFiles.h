// Disk cache files made the way another process (or an earlier run) of the host leaves
// them: a finished file under its subfolder, named from a GUID, a matchname, a version and
// a BytesPayload header, holding the bytes that payload writes. Also small file-system
// helpers for the disk cache tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ByteStreams.h>
#include <Files.h>
#include <Guid.h>
#include <MC_DiskCacheFormat.h>
#include <Strings.h>

#include "DiskFixture.h"

namespace mc_test {

using mc_support::BytesKey;
using mc_support::BytesOf;

// The header a BytesPayload of this id and size gives.
inline std::vector<unsigned char> BytesHeader(uint32_t id, uint32_t size) {
  return BytesPayload::HeaderOf(id, size);
}

// The finished file name of a BytesPayload item (or of another matchname).
inline std::u16string CacheFileName(voredod::Guid const& guid, uint32_t id, uint32_t size,
                                    uint32_t version,
                                    std::string const& matchname = BytesPayload::kMatchname) {
  MCp_DiskCacheName name;
  name.guid = guid;
  name.matchname = matchname;
  name.version = version;
  name.header = BytesHeader(id, size);
  return name.Format();
}

inline std::filesystem::path NativeOf(voredod::Dir const& dir) {
  return std::filesystem::path(dir.NativePath());
}
inline std::filesystem::path NativeOf(voredod::File const& file) {
  return std::filesystem::path(file.NativePath());
}

// Writes `bytes` to a file of this name in the subfolder its name gives (made if missing)
// below `folder`.
inline voredod::File PlantFile(voredod::Dir const& folder, std::u16string const& name,
                               std::vector<unsigned char> const& bytes) {
  voredod::Dir const subfolder(folder, MCp_DiskCacheSubfolderName(name));
  subfolder.Create();
  voredod::File const file(subfolder, name);
  std::ofstream out(NativeOf(file), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good());
  return file;
}

// A finished file for a BytesPayload of this id and size, as a writer of `version` makes it.
inline voredod::File PlantBytesFile(voredod::Dir const& folder, voredod::Guid const& guid,
                                    uint32_t id, uint32_t size, uint32_t version) {
  return PlantFile(folder, CacheFileName(guid, id, size, version),
                   BytesPayload::Expected(id, size));
}

// Every regular file below `dir` (none when it does not exist).
inline std::vector<voredod::File> FilesBelow(voredod::Dir const& dir) {
  std::vector<voredod::File> files;
  for (voredod::RecursiveFileIterator it(dir); !it.Done(); it.Next())
    files.push_back(it.GetFile());
  return files;
}

// Asks for a Bytes item as a render thread would; true when it came from the cache byte
// for byte.
inline bool Served(voredod::Guid const& guid, uint32_t id, uint32_t size) {
  MC_ScCheckout receipt;
  if (receipt.FindAndCheckout(BytesKey(guid, id, size), MC_CheckoutFlag_READ_ONLY) !=
      MC_CheckoutResult_FOUND_EXACT)
    return false;
  BytesPayload const* const payload = BytesOf(receipt.GetStuff());
  return payload && payload->HoldsExpectedBytes();
}

} // namespace mc_test
