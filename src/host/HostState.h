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
};

State& Get();

// The volume free space a test has set, if any.
std::optional<uint64_t> VolumeFreeSpaceOverride();

} // namespace host_state
