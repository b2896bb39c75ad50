// A number that tells the running thread from every other live thread, read without a
// call. Not installed.
#pragma once

#include <cstdint>

#include <pthread.h>

// The thread's own id. On x86-64 Linux the thread pointer (the base of the %fs segment) is
// the thread's control block and pthread_self()'s very value, read by one load instead of a
// call into the C library; elsewhere pthread_self() itself.
inline uintptr_t MCp_ThisThreadId() {
#if defined(__x86_64__) && defined(__linux__)
  uintptr_t self;
  asm("mov %%fs:0, %0" : "=r"(self));
  return self;
#else
  return static_cast<uintptr_t>(pthread_self());
#endif
}
