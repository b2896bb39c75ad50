// Symbol export for the host layer: everything a header marks MCHOST_API is visible
// outside libMCHost; the rest stays hidden.
#pragma once

#if defined(MCHOST_BUILDING)
#define MCHOST_API __attribute__((visibility("default")))
#else
#define MCHOST_API __attribute__((visibility("default")))
#endif

#define MCHOST_LIKELY(x) __builtin_expect(!!(x), 1)
#define MCHOST_UNLIKELY(x) __builtin_expect(!!(x), 0)
