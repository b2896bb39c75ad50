// Fuzzes what the shared tier takes from its server before anything else looks at it: the
// first bytes of a reply (the announced length that decides whether the reply is read at
// all) and a value's envelope.
//
// The input is a value as the server would send it. Invariants: a reply head is refused
// exactly when its length line announces more than allowed (or is malformed); a value
// opens only when its header names the key, agrees with its length, is within the largest
// content and its content matches the checksum, and the content it gives lies inside the
// value; the same content wrapped in a fresh envelope opens under its key, and under no
// other.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <MC_SharedTierConnection.h>
#include <MC_SharedTierEnvelope.h>

namespace {

// Pure functions: no module life is needed, only a check that libFuzzer keeps the input of.
void Check(bool ok, char const* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant failed: %s\n", what);
    std::abort();
  }
}

constexpr char kKey[] = "MC/1.0/fuzzed frame";

void FuzzReplyHead(uint8_t const* data, size_t size) {
  char const* const head = reinterpret_cast<char const*>(data);
  size_t const n = size < 32 ? size : 32;
  uint64_t const largest = size;
  bool const exceeds = MCp_ReplyHeadExceeds(head, n, largest);
  // Growing the cap never turns an accepted head into a refused one.
  Check(!exceeds || MCp_ReplyHeadExceeds(head, n, largest / 2), "refusal is monotone in the cap");
  if (n == 0 || head[0] != '$' || !std::memchr(head, '\n', n))
    Check(!exceeds, "only a complete length line is refused");
}

void FuzzEnvelope(uint8_t const* data, size_t size) {
  unsigned char const* content = nullptr;
  uint64_t length = 0;
  MCp_EnvelopeCheck const check = MCp_OpenEnvelope(data, size, size, kKey, &content, &length);
  if (check == MCp_EnvelopeCheck::kOk) {
    Check(size >= kMCp_EnvelopeHeaderSize, "an opened value holds a header");
    Check(content == data + kMCp_EnvelopeHeaderSize && length == size - kMCp_EnvelopeHeaderSize,
          "the content is the rest of the value");
  }
  // The input as content: wrapped, it opens under its key and under no other.
  std::vector<unsigned char> value(kMCp_EnvelopeHeaderSize + size);
  MCp_EncodeEnvelopeHeader(value.data(), kKey, data, size);
  if (size)
    std::memcpy(value.data() + kMCp_EnvelopeHeaderSize, data, size);
  Check(MCp_OpenEnvelope(value.data(), value.size(), size, kKey, &content, &length) ==
                MCp_EnvelopeCheck::kOk &&
            length == size,
        "a fresh envelope opens");
  Check(MCp_OpenEnvelope(value.data(), value.size(), size, "MC/1.0/another", &content, &length) ==
            MCp_EnvelopeCheck::kOtherKey,
        "under another key it does not");
  if (size > 0)
    Check(MCp_OpenEnvelope(value.data(), value.size(), size - 1, kKey, &content, &length) ==
              MCp_EnvelopeCheck::kTooLarge,
          "nor when larger than allowed");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  FuzzReplyHead(data, size);
  FuzzEnvelope(data, size);
  return 0;
}
