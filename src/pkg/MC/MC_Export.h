// Symbol export for the cache module: MC_API marks what libMC exports.
#pragma once

#define MC_API __attribute__((visibility("default")))
