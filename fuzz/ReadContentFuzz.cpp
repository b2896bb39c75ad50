// Fuzzes the reading of file contents: the input is the content of the .kxcache file of an
// example frame, which the scan enters and a read-only check-out then reads back through
// the payload.
//
// Invariants after each run: the check-out succeeds exactly when the content is a frame as
// the payload writes it, and then holds those pixels; a failed read deletes the file and
// its size leaves the bag; the bag's disk size is always the sum of the referenced files.
#include <cstdint>
#include <cstring>
#include <fstream>

#include <xxhash.h>

#include <ByteStreams.h>
#include <MC_DiskCacheFormat.h>

#include "FuzzModule.h"

namespace {

using mc_example::FramePayload;
using mc_fuzz::Check;

constexpr uint64_t kFrame = 7;
constexpr uint32_t kBytes = 32;
// The example payload's layout: magic, size, pixels, XXH3 of the pixels. The seeds in
// corpus/mc_fuzz_read_content are written by make_read_content_seeds.py.
constexpr uint32_t kMagic = 0x4D434652;

uint64_t Hash(uint8_t const* p, size_t n) {
  return XXH3_64bits(p, n);
}

uint64_t LittleEndian(uint8_t const* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Whether the content starts with a frame of kBytes pixels as Write writes it. Read reads
// exactly that much and ignores what follows.
bool IsFrame(uint8_t const* data, size_t size) {
  if (size < 16 + kBytes)
    return false;
  return LittleEndian(data, 4) == kMagic && LittleEndian(data + 4, 4) == kBytes &&
         LittleEndian(data + 8 + kBytes, 8) == Hash(data + 8, kBytes);
}

std::u16string FrameFileName() {
  MCp_DiskCacheName name;
  name.guid = voredod::Guid::StringToGUID(u"6f0b3c2e-9d41-4a57-8e21-3b5c7d9e0a14");
  name.matchname = FramePayload::kMatchname;
  name.version = mc_fuzz::kAppVersion;
  FramePayload(kFrame, kBytes).GetHeader(name.header);
  return name.Format();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  mc_fuzz::Module& module = mc_fuzz::Module::Get();
  static std::u16string const fileName = FrameFileName();
  voredod::Dir const subfolder(module.Folder(), MCp_DiskCacheSubfolderName(fileName));
  subfolder.Create();
  voredod::File file(subfolder, fileName);
  {
    std::ofstream out(file.NativePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    Check(out.good(), "write");
  }
  MC_ScanOneDiskCacheFile(file);
  Check(MC_GlobalBag()->GetItemCount() == 1, "the frame's file was not entered");
  Check(MC_GlobalBag()->GetCurrentDiskCacheSize() == static_cast<int64_t>(size),
        "the entered file is not counted at its size");

  MC_StuffPtr const key(new MC_Stuff(FramePayload::Key(kFrame, kBytes)));
  key->SetGuid(voredod::Guid::StringToGUID(u"6f0b3c2e-9d41-4a57-8e21-3b5c7d9e0a14"));
  {
    MC_ScCheckout receipt;
    bool const found =
        receipt.FindAndCheckout(key, MC_CheckoutFlag_READ_ONLY) == MC_CheckoutResult_FOUND_EXACT;
    Check(found == IsFrame(data, size), "a damaged frame was served, or a sound one refused");
    if (found) {
      auto const* frame = static_cast<FramePayload const*>(receipt.GetStuff()->GetData());
      Check(frame->Checksum() == Hash(data + 8, kBytes), "the frame read is not the file's");
      Check(file.Exists(), "a sound file was deleted");
    } else {
      Check(!file.Exists(), "a damaged file was kept");
    }
    mc_fuzz::Module::CheckDiskAccounting();
  }

  mc_fuzz::Module::Clear();
  file.Delete();
  return 0;
}
