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
  std::replace(header_text.begin(), header_text.end(), u'-', u'/');
  if (!voredod::DecodeBinaryDataFromUTF8String(voredod::UTF16to8(header_text), name.header))
    throw kErrBadHeaderText;
  name.matchname = U_UTF16ToMBString(matchname, true);
  return name;
}

namespace {

constexpr size_t kGuidTextLength = 36;

// The values of the characters of a name's fields, one table for each kind of field: -1
// for a character the field does not hold. Looked up rather than compared: the scan reads
// every name it meets.
struct FieldTables {
  signed char lowerHex[256];   // a GUID's digits, in lower case as Guid::AsString writes them
  signed char headerText[256]; // base64 with "-" standing for "/"
  FieldTables() {
    for (int c = 0; c < 256; ++c)
      lowerHex[c] = headerText[c] = -1;
    for (int i = 0; i < 16; ++i)
      lowerHex[static_cast<unsigned char>("0123456789abcdef"[i])] = static_cast<signed char>(i);
    for (int i = 0; i < 64; ++i)
      headerText[static_cast<unsigned char>(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"[i])] =
          static_cast<signed char>(i);
  }
};

FieldTables const kTables;

int LowerHexDigit(char c) {
  return kTables.lowerHex[static_cast<unsigned char>(c)];
}

// The GUID of `text` when it is spelled as Guid::AsString spells it.
bool ReadGuidText(std::string_view text, voredod::Guid& out) {
  if (text.size() != kGuidTextLength)
    return false;
  unsigned char bytes[16];
  size_t byte = 0;
  for (size_t i = 0; i < kGuidTextLength;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i++] != '-')
        return false;
      continue;
    }
    int const hi = LowerHexDigit(text[i]);
    int const lo = LowerHexDigit(text[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    bytes[byte++] = static_cast<unsigned char>((hi << 4) | lo);
    i += 2;
  }
  out = voredod::Guid::FromBytes(bytes);
  return true;
}

// Whether `text` is the version text Format writes for `version`.
bool IsVersionText(std::string_view text, uint32_t version) {
  char digits[8];
  size_t n = 0;
  for (uint32_t v = version; n == 0 || v != 0; v >>= 4)
    digits[n++] = "0123456789ABCDEF"[v & 15u];
  if (text.size() != n)
    return false;
  for (size_t i = 0; i < n; ++i)
    if (text[i] != digits[n - 1 - i])
      return false;
  return true;
}

int HeaderTextValue(char c) {
  return kTables.headerText[static_cast<unsigned char>(c)];
}

// The bytes of the last group of four characters, which may end in "=" or "==": false
// unless encoding them gives the same four characters back (the bits that the padding
// leaves over are zero).
bool ReadLastGroup(char const* group, int const* v, std::vector<unsigned char>& out) {
  int const pad = group[3] != '=' ? 0 : group[2] != '=' ? 1 : 2;
  if (v[0] < 0 || v[1] < 0 || (pad < 2 && v[2] < 0) || (pad < 1 && v[3] < 0))
    return false;
  if ((pad == 2 && (v[1] & 15) != 0) || (pad == 1 && (v[2] & 3) != 0))
    return false;
  out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
  if (pad < 2)
    out.push_back(static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)));
  if (pad < 1)
    out.push_back(static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]));
  return true;
}

// The header bytes of the header text, when it is the text Format writes for them.
bool ReadHeaderText(std::string_view text, std::vector<unsigned char>& out) {
  out.clear();
  if (text.size() % 4 != 0)
    return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k)
      v[k] = HeaderTextValue(text[i + k]);
    if (i + 4 == text.size())
      return ReadLastGroup(text.data() + i, v, out);
    if ((v[0] | v[1] | v[2] | v[3]) < 0)
      return false;
    out.push_back(static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4)));
    out.push_back(static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2)));
    out.push_back(static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]));
  }
  return true;
}

// Whether the matchname field is one Format writes back as it is: ASCII without NUL.
bool IsMatchnameText(std::string_view text) {
  for (char const c : text)
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80)
      return false;
  return true;
}

// Whether `text` is the cache's extension without its leading ".".
bool IsExtensionText(std::string_view text) {
  char16_t const* extension = MCp_kDiskCacheExtension + 1;
  for (char const c : text)
    if (*extension == 0 || static_cast<char16_t>(static_cast<unsigned char>(c)) != *extension++)
      return false;
  return *extension == 0;
}

} // namespace

bool MCp_DiskCacheName::ReadWritersName(std::string_view name, uint32_t expectedVersion,
                                        MCp_DiskCacheName& out) {
  // Five fields: no field Format writes holds a ".".
  std::string_view field[5];
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t const dot = name.find('.', at);
    if (dot == std::string_view::npos)
      return false;
    field[i] = name.substr(at, dot - at);
    at = dot + 1;
  }
  field[4] = name.substr(at);
  if (!IsExtensionText(field[4]) || !IsVersionText(field[2], expectedVersion) ||
      !IsMatchnameText(field[1]) || !ReadGuidText(field[0], out.guid) ||
      !ReadHeaderText(field[3], out.header))
    return false;
  out.matchname.assign(field[1].data(), field[1].size());
  out.version = expectedVersion;
  return true;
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
