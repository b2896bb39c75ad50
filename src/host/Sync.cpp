#include "Sync.h"

#include <atomic>
#include <chrono>

namespace voredod {

void Gate::Open() {
  // Notify under the lock: a released waiter may destroy the gate as soon as it can take
  // the lock again.
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

void Gate::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
}

bool Gate::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool Gate::PassThrough(int32_t ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms < 0) {
    cv_.wait(lock, [this] { return open_; });
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return open_; });
}

void RecursiveMutex::Lock(char const* name) {
  mutex_.lock();
  if (depth_++ == 0)
    holder_name_ = name;
}

void RecursiveMutex::Unlock() {
  if (--depth_ == 0)
    holder_name_ = nullptr;
  mutex_.unlock();
}

uint64_t GetCurrentThreadID() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t const id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

} // namespace voredod
