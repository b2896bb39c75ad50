// 128-bit identifiers. CreateUnique makes random (version 4) GUIDs from a per-thread
// engine seeded by the OS; the text form is the usual 36-character hex form with dashes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "HostExport.h"

namespace voredod {

// Thrown (as an int) by StringToGUID for text that is not a GUID.
constexpr int32_t kHostErr_BadGuidText = 2;

// A 128-bit identifier; the cache names an item's source by one.
class MCHOST_API Guid {
public:
  Guid() { std::memset(bytes_, 0, sizeof bytes_); } // the null GUID
  // A new random (version 4) GUID.
  static Guid CreateUnique();
  // Throws kHostErr_BadGuidText for anything but 36 characters of 8-4-4-4-12 hex.
  static Guid StringToGUID(std::u16string const& text);
  // The 16 bytes of `guid` into `out`.
  static void GuidToBytes(Guid const& guid, unsigned char out[16]) {
    std::memcpy(out, guid.bytes_, 16);
  }
  static Guid FromBytes(unsigned char const in[16]); // the GUID of these 16 bytes

  std::u16string AsString() const; // lower-case hex
  bool IsNull() const;             // all 16 bytes 0
  // Equal bytes.
  bool operator==(Guid const& o) const { return std::memcmp(bytes_, o.bytes_, 16) == 0; }
  bool operator!=(Guid const& o) const { return !(*this == o); } // different bytes

private:
  unsigned char bytes_[16];
};

} // namespace voredod
