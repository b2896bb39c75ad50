// Internal to libMCHost: the state that the test controls steer. Not installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostTestControls.h"

namespace host_state {

struct State {
  std::mutex mutex; // guards the non-atomic fields below
  std::optional<int64_t> memory_stat;
  int32_t memory_stat_error = 0;
  std::optional<uint64_t> volume_free_space;
  std::optional<std::u16string> computer_name;
  std::thread::id load_thread; // the thread that loaded the library
  std::thread::id main_thread;
  std::optional<std::thread::id> render_thread;
  std::atomic<bool> clock_controlled{false};
  std::atomic<uint64_t> clock_ms{0};
  std::atomic<bool> ui_present{true};
  std::atomic<bool> ui_frontmost{true};
  std::string client_internal_version;
  std::atomic<bool> capturing{false};
  std::vector<host_test::TraceLine> traces;
  std::vector<host_test::LogLine> logs;
  std::vector<host_test::ErrorReport> errors;
  std::vector<host_test::Verification> verifications;
  struct FileFault {
    host_test::FileOp op;
    int err;
    int skip;
    int remaining;
    std::string under; // native path; "" for any
  };
  std::vector<FileFault> file_faults;
  // The hold of a slow or hung disk (HoldFileOps): matching operations wait at it.
  struct FileHold {
    bool active = false;
    host_test::FileOp op = host_test::FileOp::kWrite;
    std::string under; // native path; "" for any
    int passes = 0;    // operations still let through
    int waiting = 0;   // operations waiting now
  };
  FileHold file_hold;
  std::condition_variable file_hold_changed; // with `mutex`
};

State& Get();

// The volume free space a test has set, if any.
std::optional<uint64_t> VolumeFreeSpaceOverride();

// True while a test has file faults or a hold set; read before anything else on every file
// operation, so an operation without faults costs this one load.
extern std::atomic<bool> g_file_faults_armed;
int FileFaultSlow(host_test::FileOp op, std::string const& path);

// The errno with which a test makes this operation on `path` (native form) fail, or 0.
inline int FileFault(host_test::FileOp op, std::string const& path) {
  return g_file_faults_armed.load(std::memory_order_relaxed) ? FileFaultSlow(op, path) : 0;
}
// The same for the entry `name` of the folder `parent`; the path is put together only while
// faults are set.
inline int FileFault(host_test::FileOp op, std::string const& parent, char const* name) {
  return g_file_faults_armed.load(std::memory_order_relaxed)
             ? FileFaultSlow(op, parent + "/" + name)
             : 0;
}

// A host's sink for log or trace lines (level, category, text), read by every line: the
// line takes a copy of the pointer under the slot's mutex and calls it without the mutex,
// so a sink may itself log, and setting a sink never waits for a line in progress (that
// line finishes with the sink it started with, which lives as long as it is used).
class SinkSlot {
public:
  using Sink = std::function<void(int level, char const* category, char const* text)>;
  void Set(Sink sink) {
    auto next = sink ? std::make_shared<Sink const>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    sink_.swap(next);
  }
  std::shared_ptr<Sink const> Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sink_;
  }
  // Calls the sink; a host's logging failure must not become the caller's, so an exception
  // from the sink is dropped with the line.
  static void Call(Sink const& sink, int level, char const* category, std::string const& text) {
    try {
      sink(level, category ? category : "", text.c_str());
    } catch (...) {
    }
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<Sink const> sink_;
};

// The sinks of log lines (RLOG_SetSink) and trace lines (voredod::SetTraceSink). Never
// destroyed: lines may be logged while the process exits.
SinkSlot& LogSink();
SinkSlot& TraceSink();

} // namespace host_state
