// Helpers shared by the benchmark programs: a console reporter that also remembers each
// run's real time, and the closing table that sets every cache path beside its floor.
//
// Each program measures a cache path and the plain code that does the least the same job
// could do (its floor) in the same run, then prints "path, ns/op, floor ns/op, ratio".
// The ratio is the number to watch: absolute times move with the machine's load, the
// ratio much less.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace mc_bench {

// Forwards everything to the console and records the real time per operation of each run.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
  RecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(std::vector<Run> const& runs) override {
    for (Run const& run : runs) {
      if (run.error_occurred)
        continue;
      double const ns = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
      if (run.run_type == Run::RT_Iteration)
        iterations_[run.run_name.str()].push_back(ns);
      else if (run.aggregate_name == "median")
        medians_[run.run_name.str()].push_back(ns);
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
