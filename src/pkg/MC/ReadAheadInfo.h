// kx::mc::ReadAheadInfo: the process's playback read-ahead settings, which the module keeps
// for the host's playback and rendering code. The cache itself never reads them.
//
// What it keeps: whether read-ahead (rendering or loading frames ahead of the playhead) is
// on, how many frames it skips, the time actually on display, and callbacks that cancel
// outstanding read-ahead requests, called when read-ahead is switched off.
//
// One object per process, created by the first Get() (or CreateInstance()) and kept until
// process exit; the module's start and stop do not touch it.
//
// Threads: any thread may call anything. The flag, the skip interval and the display time
// are read and written without a lock (atomically). A recursive mutex guards the callbacks;
// they run on the thread that switches read-ahead off, with that mutex held, so a callback
// may call back into this object but must not register or unregister a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "MC_Export.h"

// The host's 8-byte time record. Its two words mean something to the host only; this
// module stores and returns them unchanged.
struct T_Time {
  uint32_t words[2];
};

namespace kx {
namespace mc {

// The process's playback read-ahead settings, kept for the host's playback and rendering
// code (the cache itself never reads them): one object per process.
class MC_API ReadAheadInfo : private boost::noncopyable {
public:
  ReadAheadInfo();
  virtual ~ReadAheadInfo();

  // The single object, created on the first call. If creating it throws, the exception
  // reaches the caller and the next call tries again.
  static boost::shared_ptr<ReadAheadInfo> Get();
  // Creates the object on its first call; later calls change nothing.
  static void CreateInstance();

  // Switches read-ahead on or off and sets the skip interval back to 1. Switching off calls
  // every registered cancel callback, in ascending order of their keys; an empty callback
  // throws boost::bad_function_call and the ones after it are not called.
  void SetDoReadAhead(bool on);
  // True only when read-ahead is on and the caller is the host's render thread.
  bool DoReadAhead() const;

  // Sets how many frames read-ahead skips (SetDoReadAhead sets it back to 1).
  void SetReadAheadSkipInterval(int interval);
  // The skip interval last set.
  int GetReadAheadSkipInterval() const;

  // `time` must point to a record.
  void SetActualDisplayTime(T_Time* time);
  // False when `out` is null.
  bool GetActualDisplayTime(T_Time* out) const;

  // One callback per key: registering again under a key replaces its callback. A null key
  // does nothing.
  void RegisterCancelOutstandingRequestsCallback(void* key,
                                                 boost::function<void()> const& callback);
  // Forgets the callback registered under `key`, if any.
  void UnRegisterCancelOutstandingRequestsCallback(void* key);

private:
  static boost::shared_ptr<ReadAheadInfo> mInstance;

  std::atomic<int32_t> do_read_ahead_{0};
  std::atomic<int32_t> skip_interval_{1};
  std::atomic<uint64_t> display_time_{0}; // the record's two words, copied as one
  std::recursive_mutex mutex_;
  // Guarded by mutex_.
  std::map<void*, boost::function<void()>> cancel_callbacks_;
};

} // namespace mc
} // namespace kx
