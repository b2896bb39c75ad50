// Helpers shared by the benchmark programs: a console reporter that also remembers each
// run's real time, and the closing table that sets every cache path beside its floor.
//
// Each program measures a cache path and the plain code that does the least the same job
// could do (its floor) in the same run, then prints "path, ns/op, floor ns/op, ratio".
// The ratio is the number to watch: absolute times move with the machine's load, the
// ratio much less.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace mc_bench {

// Forwards everything to the console and records the mean real time per operation of each
// run, keyed by the run's name ("BM_Hit_Cache/real_time/threads:2").
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred)
        continue;
      Sample& sample = samples_[run.benchmark_name()];
      sample.total_ns += ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
      ++sample.count;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Mean ns/op of the run of `family` on `threads` threads; negative when it did not run
  // (filtered out or failed).
  double RealNs(std::string const& family, int threads) const {
    std::string const suffix = "/threads:" + std::to_string(threads);
    for (auto const& [name, sample] : samples_) {
      bool const sameFamily = name.compare(0, family.size() + 1, family + "/") == 0;
      bool const sameThreads =
          name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (sameFamily && sameThreads && sample.count > 0)
        return sample.total_ns / sample.count;
    }
    return -1.0;
  }

private:
  struct Sample {
    double total_ns = 0;
    int count = 0;
  };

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

  std::map<std::string, Sample> samples_;
};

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
  std::printf("\n%-28s %8s %12s %14s %8s\n", "path", "threads", "ns/op", "floor ns/op", "ratio");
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

} // namespace mc_bench
