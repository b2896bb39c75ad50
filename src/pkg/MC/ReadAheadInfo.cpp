/*
 * Implements the process-wide read-ahead settings object: Get creates it once through
 * std::call_once, the flag, skip interval and display time are lock-free atomics, and the cancel
 * callbacks sit in a pointer-keyed map that SetDoReadAhead walks under the recursive mutex.
 */
#include "ReadAheadInfo.h"

#include <cstring>

#include <AppServices.h>

namespace kx {
namespace mc {

std::once_flag sReadAheadInfoOnceFlag;
boost::shared_ptr<ReadAheadInfo> ReadAheadInfo::mInstance;

ReadAheadInfo::ReadAheadInfo() = default;
ReadAheadInfo::~ReadAheadInfo() = default;

boost::shared_ptr<ReadAheadInfo> ReadAheadInfo::Get() {
  std::call_once(sReadAheadInfoOnceFlag, &ReadAheadInfo::CreateInstance);
  return mInstance;
}

void ReadAheadInfo::CreateInstance() {
  // The function-local static keeps one object alive until exit, so a direct second CreateInstance
  // call sets mInstance to that same object again.
  static boost::shared_ptr<ReadAheadInfo> const instance(new ReadAheadInfo);
  mInstance = instance;
}

void ReadAheadInfo::SetDoReadAhead(bool on) {
  // The flag is stored before the callbacks run, so a callback that asks DoReadAhead already sees
  // read-ahead off.
  do_read_ahead_.exchange(on ? 1 : 0);
  skip_interval_.exchange(1);
  if (on)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (auto const& entry : cancel_callbacks_)
    entry.second();
}

bool ReadAheadInfo::DoReadAhead() const {
  return do_read_ahead_.load() != 0 && U_IsOnRenderThread();
}

void ReadAheadInfo::SetReadAheadSkipInterval(int interval) {
  skip_interval_.exchange(interval);
}

int ReadAheadInfo::GetReadAheadSkipInterval() const {
  return skip_interval_.load();
}

void ReadAheadInfo::SetActualDisplayTime(T_Time* time) {
  uint64_t packed;
  // Packing both words into one uint64_t lets a single atomic store publish them together, so a
  // reader never mixes words from two times.
  std::memcpy(&packed, time->words, sizeof packed);
  display_time_.store(packed, std::memory_order_relaxed);
}

bool ReadAheadInfo::GetActualDisplayTime(T_Time* out) const {
  if (!out)
    return false;
  uint64_t const packed = display_time_.load(std::memory_order_relaxed);
  std::memcpy(out->words, &packed, sizeof packed);
  return true;
}

void ReadAheadInfo::RegisterCancelOutstandingRequestsCallback(
    void* key, boost::function<void()> const& callback) {
  if (!key)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  cancel_callbacks_[key] = callback;
}

void ReadAheadInfo::UnRegisterCancelOutstandingRequestsCallback(void* key) {
  if (!key)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  cancel_callbacks_.erase(key);
}

} // namespace mc
} // namespace kx
