// Strings of the host: names and paths are UTF-16 (std::u16string); UTF-8 is used only at
// the OS boundary. Bytes have a reversible text form for file names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HostExport.h"

namespace voredod {

// Thrown (as an int) for text that is not a number in range.
constexpr int32_t kHostErr_BadNumber = 4;

// ASCII text as UTF-16.
MCHOST_API std::u16string AsciiToUTF16(char const* text);
// Invalid UTF-8 sequences become U+FFFD; unpaired surrogates in UTF-16 likewise.
MCHOST_API std::string UTF16to8(std::u16string const& text);
// UTF-8 as UTF-16, likewise.
MCHOST_API std::u16string UTF8to16(std::string const& text);
// Decimal text to int; throws kHostErr_BadNumber unless the whole text is a number in range.
MCHOST_API int32_t StringToNumber(std::u16string const& text);
// Hexadecimal text (either case, no prefix) to a 32-bit unsigned; throws kHostErr_BadNumber.
MCHOST_API uint32_t HexStringToNumber(std::u16string const& text);

// Base64 (A-Z a-z 0-9 + /, "=" padding): never "." or "-".
MCHOST_API void EncodeBinaryDataToUTF8String(unsigned char const* bytes, size_t length,
                                             std::string& out);
// False (and out cleared) for text that is not base64.
MCHOST_API bool DecodeBinaryDataFromUTF8String(std::string const& text,
                                               std::vector<unsigned char>& out);

} // namespace voredod
