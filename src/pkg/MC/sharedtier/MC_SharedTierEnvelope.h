// The envelope around a value in the shared tier: pure functions, no I/O.
//
// A value is a 32-byte header and the content (a disk cache file's bytes). The header: 8
// bytes of magic ("MCSHARE2"), the content length, the XXH3-64 of the content and the
// XXH3-64 of the key the value was stored under (each 64-bit little-endian). Nothing the
// server sends is trusted: the header is checked against the value's length, the largest
// content accepted and the key asked for before the content is used, and the content against
// its checksum before a byte reaches the folder. A value stored under another key (copied,
// or a collision) and a value of an older format (another magic) are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "MC_Export.h"

constexpr size_t kMCp_EnvelopeHeaderSize = 32;
enum class MCp_EnvelopeCheck { kOk, kDamaged, kTooLarge, kOtherKey };

// Writes the header of an envelope around `content`, stored under `key`, into `out`.
void MCp_EncodeEnvelopeHeader(unsigned char out[kMCp_EnvelopeHeaderSize], std::string_view key,
                              unsigned char const* content, uint64_t length);
// Checks an envelope's header against the value's total length, the largest content
// accepted and the key asked for, before the content is read; gives the content length.
MCp_EnvelopeCheck MCp_CheckEnvelopeHeader(unsigned char const* header, uint64_t valueLength,
                                          uint64_t largestContent, std::string_view key,
                                          uint64_t* contentLength);
// Checks the content against the header's checksum.
bool MCp_CheckEnvelopeContent(unsigned char const* header, unsigned char const* content,
                              uint64_t length);
// The whole check of a value read under `key`: header, then content. On kOk, *content and
// *length give the content inside `value`.
MCp_EnvelopeCheck MCp_OpenEnvelope(unsigned char const* value, uint64_t valueLength,
                                   uint64_t largestContent, std::string_view key,
                                   unsigned char const** content, uint64_t* length);
