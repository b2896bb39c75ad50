#include "MC_DiskCacheFormat.h"

#include <algorithm>
#include <cstdio>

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
  std::u16string field = text.substr(std::min(at, text.size()), end - std::min(at, end));
  at = dot == std::u16string::npos ? text.size() : dot + 1;
  return field;
}

} // namespace

std::u16string MCp_DiskCacheName::Format() const {
  char version_text[16];
  std::snprintf(version_text, sizeof version_text, "%X", static_cast<unsigned>(version));
  std::string header_text;
  voredod::EncodeBinaryDataToUTF8String(header.data(), header.size(), header_text);
  std::u16string header16 = voredod::UTF8to16(header_text);
  std::replace(header16.begin(), header16.end(), u'/', u'-');
  return guid.AsString() + u"." + U_AsciiToUTF16String(matchname.c_str()) + u"." +
         voredod::AsciiToUTF16(version_text) + u"." + header16 + MCp_kDiskCacheExtension;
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
  std::replace(header_text.begin(), header_text.end(), u'-', u'/');
  if (!voredod::DecodeBinaryDataFromUTF8String(voredod::UTF16to8(header_text), name.header))
    throw kErrBadHeaderText;
  name.matchname = U_UTF16ToMBString(matchname, true);
  return name;
}

std::u16string MCp_DiskCacheSubfolderName(std::u16string const& fileName) {
  return fileName.substr(0, 2);
}

uint32_t MCp_PackVersionNumber(uint32_t number) {
  return ((number & 0x78u) << 23) | ((number & 7u) << 19);
}

uint32_t MCp_UnpackVersionNumber(uint32_t word) {
  return ((word >> 23) & 0x78u) | ((word >> 19) & 7u);
}
