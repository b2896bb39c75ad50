/*
 * Forms and parses the names of disk cache files. Format joins the GUID text, the matchname, the
 * version in upper-case hex and the header bytes' text with dots, then adds the extension. Parse
 * splits the same fields back out with NextField, checks the version against the one expected and
 * reverses the header's character mapping. The packing helpers move a 7-bit version number into
 * and out of the application version word.
 */
#include "MC_DiskCacheFormat.h"

#include <algorithm>

#include <AppServices.h>
#include <Strings.h>

#include "MC_Errors.h"

char16_t const MCp_kDiskCacheExtension[] = u".kxcache";
char16_t const MCp_kTemporarySuffix[] = u".tmp";

namespace {

constexpr int32_t kErrBadHeaderText = voredod::kHostErr_BadNumber;

// The next "."-delimited field from `at`, moving `at` past its delimiter.
std::u16string NextField(std::u16string const& text, size_t& at) {
  size_t const dot = text.find(u'.', at);
  size_t const end = dot == std::u16string::npos ? text.size() : dot;
  // Both starts are clamped so substr never starts past the end: once `at` reaches the end, every
  // later field comes back empty, so for "a.b" the third and fourth fields are "" and `at` stays
  // 3.
  std::u16string field = text.substr(std::min(at, text.size()), end - std::min(at, end));
  at = dot == std::u16string::npos ? text.size() : dot + 1;
  return field;
}

} // namespace

std::u16string MCp_DiskCacheName::Format() const {
  // Built in one string: the scan forms the name of every file it enters, to check its
  // spelling. The fields are ASCII (the matchname byte for byte, as U_AsciiToUTF16String).
  std::string header_text;
  voredod::EncodeBinaryDataToUTF8String(header.data(), header.size(), header_text);
  std::u16string out = guid.AsString();
  out.reserve(out.size() + matchname.size() + header_text.size() + 24);
  out += u'.';
  for (char const c : matchname) {
    if (c == '\0')
      break;
    out += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  out += u'.';
  char16_t version_text[8];
  size_t digits = 0;
  // Hex digits come out lowest first and are appended in reverse below; the digits == 0 test still
  // writes "0" for version 0, and 0x1A gives 'A', '1', appended as "1A". Eight slots hold the most
  // a 32-bit value needs.
  for (uint32_t v = version; digits == 0 || v != 0; v >>= 4)
    version_text[digits++] = u"0123456789ABCDEF"[v & 15u];
  while (digits > 0)
    out += version_text[--digits];
  out += u'.';
  for (char const c : header_text)
    out += c == '/' ? u'-' : static_cast<char16_t>(c);
  return out += MCp_kDiskCacheExtension;
}

MCp_DiskCacheName MCp_DiskCacheName::Parse(std::u16string const& fileName,
                                           uint32_t expectedVersion) {
  size_t at = 0;
  std::u16string const guid_text = NextField(fileName, at);
  std::u16string const matchname = NextField(fileName, at);
  std::u16string const version_text = NextField(fileName, at);
  std::u16string header_text = NextField(fileName, at);

  MCp_DiskCacheName name;
  name.guid = voredod::Guid::StringToGUID(guid_text);
  name.version = voredod::HexStringToNumber(version_text);
  if (name.version != expectedVersion)
    throw MC_Err_WrongVersion;
  // Undoes Format's '/' to '-' mapping before the base64 decode.
  std::replace(header_text.begin(), header_text.end(), u'-', u'/');
  if (!voredod::DecodeBinaryDataFromUTF8String(voredod::UTF16to8(header_text), name.header))
    throw kErrBadHeaderText;
  name.matchname = U_UTF16ToMBString(matchname, true);
  return name;
}

std::u16string MCp_DiskCacheSubfolderName(std::u16string const& fileName) {
  // A name shorter than two characters gives the whole name.
  return fileName.substr(0, 2);
}

uint32_t MCp_PackVersionNumber(uint32_t number) {
  // Bits above the low seven are dropped; for 0x55, (0x50 << 23) | (5 << 19) gives 0x28280000,
  // which MCp_UnpackVersionNumber turns back into 0x55.
  return ((number & 0x78u) << 23) | ((number & 7u) << 19);
}

uint32_t MCp_UnpackVersionNumber(uint32_t word) {
  return ((word >> 23) & 0x78u) | ((word >> 19) & 7u);
}
