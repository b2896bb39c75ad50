// Symbol export for the cache module: MC_API marks what libMC exports.
#pragma once

#define MC_API __attribute__((visibility("default")))

// A member of an exported class that stays inside libMC: its private steps, and the calls
// that need the module lock's proof (an MCp_ScLock), which only the module itself can give.
#define MC_LOCAL __attribute__((visibility("hidden")))
