// Thread primitives of the host: a gate that threads wait at until it opens, a named
// recursive mutex, and the current thread's id.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "HostExport.h"

namespace voredod {

// A gate is open or closed. Waiters pass an open gate at once and block at a closed one
// until it opens or their time runs out. Thread safe.
class MCHOST_API Gate {
public:
  explicit Gate(bool open = false) : open_(open) {} // closed unless `open`
  Gate(Gate const&) = delete;
  Gate& operator=(Gate const&) = delete;

  void Open();         // releases every waiter
  void Close();        // later waiters block
  bool IsOpen() const; // open now
  // Waits up to `ms` milliseconds (-1: no limit); true when the gate is open.
  bool PassThrough(int32_t ms) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_;
};

// A recursive mutex with a diagnostic name per acquisition.
class MCHOST_API RecursiveMutex {
public:
  RecursiveMutex() = default;
  RecursiveMutex(RecursiveMutex const&) = delete;
  RecursiveMutex& operator=(RecursiveMutex const&) = delete;

  void Lock(char const* name = nullptr); // `name` shows who holds it (HolderName)
  void Unlock();                         // releases one Lock
  // The name given to the outermost Lock still held, or null.
  char const* HolderName() const { return holder_name_; }

private:
  std::recursive_mutex mutex_;
  char const* holder_name_ = nullptr;
  int depth_ = 0;
};

// A small integer unique to the calling thread for the life of the process.
MCHOST_API uint64_t GetCurrentThreadID();

} // namespace voredod
