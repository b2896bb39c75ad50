// Helpers shared by the benchmark programs: a console reporter that also remembers each
// run's real time, and the closing tables that set every cache path beside its floor.
//
// Each program measures a cache path and the plain code that does the least the same job
// could do (its floor) in the same run, then prints "path, ns/op, floor ns/op, ratio"
// (time over the floor's time, for hot paths) or a throughput table (the path's throughput
// over the floor's, for disk paths). The ratio is the number to watch: absolute times move
// with the machine's load, the ratio much less.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace mc_bench {

// Forwards everything to the console and records the real time per operation, and the
// user counters, of each run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.error_occurred)
        continue;
      bool const single = run.run_type == Run::RT_Iteration;
      if (!single && run.aggregate_name != "median")
        continue;
      std::string const name = run.run_name.str();
      (single ? iterations_ : medians_)[name].push_back(
          ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit));
      for (auto const& [counter, value] : run.counters)
        (single ? counterIterations_ : counterMedians_)[name + kCounterSeparator + counter]
            .push_back(value.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median ns/op over the repetitions of `family` on `threads` threads (the median resists
  // a repetition disturbed by other work on the machine); negative when none ran (filtered
  // out or failed). When single repetitions are not displayed, their median aggregate
  // stands in for them.
  double RealNs(std::string const& family, int threads) const {
    for (auto const* samples : {&iterations_, &medians_})
      if (double const ns = Find(*samples, family, threads); ns >= 0)
        return ns;
    return -1.0;
  }

  // Median ns/op over the repetitions of one run: a benchmark name with its arguments, as
  // "BM_Read_Cache/bytes:1048576/cold:1". What Google Benchmark appends after the arguments
  // ("/manual_time", "/iterations:4", "/threads:1") is ignored. Negative when none ran.
  double RealNsOfRun(std::string const& run) const {
    return MedianOfRun(iterations_, medians_, run, "");
  }

  // Median over the repetitions of one run (named as for RealNsOfRun) of a user counter's
  // final value; negative when none ran or the run has no such counter.
  double CounterOfRun(std::string const& run, std::string const& counter) const {
    return MedianOfRun(counterIterations_, counterMedians_, run, kCounterSeparator + counter);
  }

private:
  using Samples = std::map<std::string, std::vector<double>>;

  static double Find(Samples const& samples, std::string const& family, int threads) {
    std::string const suffix = "/threads:" + std::to_string(threads);
    for (auto const& [name, values] : samples) {
      bool const sameFamily = name.compare(0, family.size() + 1, family + "/") == 0;
      bool const sameThreads =
          name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (sameFamily && sameThreads && !values.empty())
        return Median(values);
    }
    return -1.0;
  }

  static constexpr char kCounterSeparator = '#'; // between a run's name and a counter's

  static double MedianOfRun(Samples const& single, Samples const& medians, std::string const& run,
                            std::string const& suffix) {
    for (auto const* samples : {&single, &medians})
      for (auto const& [key, values] : *samples) {
        if (values.empty() || key.size() < suffix.size() ||
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
          continue;
        std::string const name = key.substr(0, key.size() - suffix.size());
        if (name == run || name.compare(0, run.size() + 1, run + "/") == 0)
          return Median(values);
      }
    return -1.0;
  }

  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t const mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }

  static double ToNanoseconds(double value, benchmark::TimeUnit unit) {
    switch (unit) {
    case benchmark::kNanosecond:
      return value;
    case benchmark::kMicrosecond:
      return value * 1e3;
    case benchmark::kMillisecond:
      return value * 1e6;
    case benchmark::kSecond:
      return value * 1e9;
    }
    return value;
  }

  Samples iterations_; // keyed by run name, e.g. "BM_Hit_Cache/real_time/threads:2"
  Samples medians_;
  Samples counterIterations_; // keyed by run name, kCounterSeparator, counter name
  Samples counterMedians_;
};

// Every closing table gives the same ratio: the path's time over its floor's, so 1.00 is as
// fast as the floor, 2.00 twice the floor's time, and lower is better. Each table opens
// with this line ("== " marks where the summary begins for scripts/bench).
inline constexpr char kRatioMeaning[] =
    "ratio: x the floor's time (path time / floor time; 1.00 = as fast as the floor, lower is "
    "better)";

// One line of the closing table: a cache path and the benchmark family of its floor.
struct PathAndFloor {
  char const* label;
  char const* path_family;
  char const* floor_family;
};

// Prints "path, ns/op, floor ns/op, ratio" for each row and thread count that ran.
inline void PrintRatioTable(RecordingReporter const& reporter,
                            std::vector<PathAndFloor> const& rows,
                            std::vector<int> const& threadCounts) {
  std::printf("\n== %s\n", kRatioMeaning);
  std::printf("%-28s %8s %12s %14s %8s\n", "path", "threads", "ns/op", "floor ns/op", "ratio");
  for (PathAndFloor const& row : rows) {
    for (int const threads : threadCounts) {
      double const path = reporter.RealNs(row.path_family, threads);
      double const floor = reporter.RealNs(row.floor_family, threads);
      if (path < 0 || floor < 0)
        continue;
      std::printf("%-28s %8d %12.1f %14.1f %8.2f\n", row.label, threads, path, floor,
                  floor > 0 ? path / floor : 0.0);
    }
  }
  std::fflush(stdout);
}

// One line of a throughput table: a cache path and its floor (run names, see RealNsOfRun),
// the work one operation of either does (bytes, files), and the least share of the floor's
// throughput the path should reach (0: none set); it is shown as the most time it may take
// against the floor's.
struct ThroughputRow {
  std::string label;
  std::string path_run;
  std::string floor_run;
  double work_per_op;
  double goal;
};

// Prints, for each row that ran, the time per operation and the throughput of the path and
// of its floor, and the ratio of their times (kRatioMeaning): 1.00 is as fast as the floor
// and 2.00 half as fast. `unit` names the work per second ("MiB/s",
// "files/s") and `unitSize` is how much work it counts (1048576 bytes, 1 file).
//
// When the runs carry a counter named `cpuCounter` (CPU time per operation, in any unit),
// the same ratio over CPU time follows: on a machine shared with other work, a thread that
// is preempted in the middle of an operation loses wall time but no CPU time, so this ratio
// shows the work done apart from the scheduler's share. Where an operation waits for the
// device, CPU time leaves the waiting out and this ratio compares the CPU work alone.
inline void PrintThroughputTable(RecordingReporter const& reporter,
                                 std::vector<ThroughputRow> const& rows, char const* unit,
                                 double unitSize, std::string const& cpuCounter = "") {
  std::printf("\n== %s\n", kRatioMeaning);
  std::printf("%-26s %10s %12s %12s %12s %7s %9s %6s\n", "path", "ms/op", "floor ms/op", unit,
              (std::string("floor ") + unit).c_str(), "ratio", "cpu ratio", "goal");
  for (ThroughputRow const& row : rows) {
    double const path = reporter.RealNsOfRun(row.path_run);
    double const floor = reporter.RealNsOfRun(row.floor_run);
    if (path <= 0 || floor <= 0)
      continue;
    double const ratio = path / floor;
    auto const rate = [&](double ns) { return row.work_per_op / unitSize / (ns * 1e-9); };
    std::printf("%-26s %10.3f %12.3f %12.1f %12.1f %7.2f", row.label.c_str(), path * 1e-6,
                floor * 1e-6, rate(path), rate(floor), ratio);
    double const pathCpu =
        cpuCounter.empty() ? -1 : reporter.CounterOfRun(row.path_run, cpuCounter);
    double const floorCpu =
        cpuCounter.empty() ? -1 : reporter.CounterOfRun(row.floor_run, cpuCounter);
    if (pathCpu > 0 && floorCpu > 0)
      std::printf(" %9.2f", pathCpu / floorCpu);
    else
      std::printf(" %9s", "-");
    if (row.goal > 0)
      std::printf(" %6.2f %s\n", 1.0 / row.goal, ratio <= 1.0 / row.goal ? "met" : "MISSED");
    else
      std::printf(" %6s\n", "-");
  }
  std::fflush(stdout);
}

// Removes "--name=value" from argv and returns value, or "" when absent.
inline std::string TakeOption(int& argc, char** argv, char const* name) {
  std::string const prefix = std::string("--") + name + "=";
  std::string value;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      value = argv[i] + prefix.size();
    else
      argv[out++] = argv[i];
  }
  argc = out;
  return value;
}

inline bool HasOption(int argc, char** argv, char const* name) {
  std::string const prefix = std::string("--") + name;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
      return true;
  return false;
}

// The floor of a read back: open, read in 2 MiB pieces into a new vector of the file's known
// size, close. `sequential` tells the kernel the file is read front to back. Empty on a
// failure.
inline std::vector<unsigned char> ReadWholeFile(char const* path, size_t size,
                                                bool sequential = false) {
  constexpr size_t kChunk = size_t{2} << 20;
  int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  if (sequential)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> bytes(size);
  size_t done = 0;
  while (done < size) {
    ssize_t const n = ::read(fd, bytes.data() + done, std::min(kChunk, size - done));
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done != size)
    return {};
  return bytes;
}

// Initializes Google Benchmark for a disk program: three repetitions (randomly interleaved
// when `interleave`) unless the command line says otherwise, since one run of a disk path is
// at the mercy of the machine's other work. False when an argument was not recognised.
inline bool InitializeRepeated(int argc, char** argv, bool interleave = true) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  if (!HasOption(argc, argv, "benchmark_repetitions"))
    args.push_back(repetitions.data());
  if (interleave && !HasOption(argc, argv, "benchmark_enable_random_interleaving"))
    args.push_back(interleaving.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

} // namespace mc_bench
