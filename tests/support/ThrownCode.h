// The integer code a call throws: how the host layer and the cache report failures.
#pragma once

#include <cstdint>

namespace mc_test {

// The code `fn` throws, or 0 when it returns.
template <class F>
int32_t ThrownCode(F&& fn) {
  try {
    fn();
  } catch (int32_t code) {
    return code;
  }
  return 0;
}

} // namespace mc_test
