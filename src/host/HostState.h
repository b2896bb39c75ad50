// Internal to libMCHost: the state that the test controls steer. Not installed.
#pragma once

#include <atomic>
#include <cstdint>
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
};

State& Get();

// The volume free space a test has set, if any.
std::optional<uint64_t> VolumeFreeSpaceOverride();

// True while a test has file faults set; read before anything else on every file operation,
// so an operation without faults costs this one load.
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

} // namespace host_state
