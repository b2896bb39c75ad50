// mccache stats's report forms: the JSON parses and keeps every name, the Prometheus text is
// well-formed for a textfile collector (HELP and TYPE before the samples, counters ending in
// _total, label values escaped), and the figures never wrap below zero.
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Stats.h"

namespace {

using mccache::MachineStats;

// Renders set both created-pending and resolved lookups, and every machine saves 1.5 s of render
// time; the JSON totals are checked against these values.
MachineStats Machine(std::string const& name, uint64_t hits, uint64_t renders) {
  MachineStats m;
  m.machine = name;
  m.stats.counters.lookups_exact = hits;
  m.stats.counters.lookups_created_pending = renders;
  m.stats.counters.renders_resolved = renders;
  m.stats.counters.render_time_saved_micros = 1500000;
  m.stats.running = 1;
  return m;
}

// Names a farm may give its machines, and worse.
std::vector<MachineStats> AwkwardMachines() {
  // The last name is not valid UTF-8: its two single high bytes are what the reports must replace
  // with U+FFFD.
  return {Machine("Render Node 1", 10, 2), Machine("say \"hi\"", 5, 1),
          Machine("back\\slash", 1, 1), Machine("two\nlines", 0, 3),
          Machine(std::string("latin1 \xE9t\xE9"), 7, 0)};
}

// A label value of the text format read back: the inverse of its escapes.
std::string Unescape(std::string const& v) {
  std::string out;
  // A backslash takes the next character literally, except n, which becomes a newline; a backslash
  // at the very end is kept as it is.
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == '\\' && i + 1 < v.size()) {
      ++i;
      out += v[i] == 'n' ? '\n' : v[i];
    } else {
      out += v[i];
    }
  return out;
}

TEST(StatsReport, LabelValuesAreEscapedAsTheTextFormatSays) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"},        {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},  {"\\\"\n", "\\\\\\\"\\n"}, {"", ""},
  };
  // Each case is checked both ways: the exact escape, and Unescape of it giving the input back.
  // For example, a newline becomes backslash n and reads back as a newline.
  for (Case const& c : cases) {
    EXPECT_EQ(mccache::PrometheusLabel(c.in), c.out) << c.in;
    EXPECT_EQ(Unescape(mccache::PrometheusLabel(c.in)), c.in);
  }
}

TEST(StatsReport, ThePrometheusTextIsWellFormed) {
  std::vector<MachineStats> const machines = AwkwardMachines();
  std::string const text = mccache::StatsPrometheus(machines, "17");
  std::regex const help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
  std::regex const type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  // A sample must have braces, possibly empty, holding label pairs, and an unsigned integer or
  // decimal value; a sample written without braces fails as an unknown line.
  std::regex const sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)\{((?:[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*",?)*)\} (\d+(\.\d+)?))");
  std::regex const machineLabel(R"(machine="((?:[^"\\]|\\.)*)\")");
  std::set<std::string> helped, typed, counters, seenMachines;
  std::istringstream lines(text);
  int samples = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      // Each metric gets one HELP, and its TYPE must come after it; counter names are kept so that
      // their suffix can be checked at the end.
      EXPECT_TRUE(helped.insert(m[1]).second) << "HELP twice: " << line;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_TRUE(helped.count(m[1])) << "TYPE before HELP: " << line;
      typed.insert(m[1]);
      if (m[2] == "counter")
        counters.insert(m[1]);
    } else if (std::regex_match(line, m, sample)) {
      ++samples;
      // Samples are checked against the TYPE lines seen so far, so their order in the text
      // matters, not only their presence.
      EXPECT_TRUE(typed.count(m[1])) << "a sample before its TYPE: " << line;
      std::string const labels = m[2];
      std::smatch l;
      // ASSERT ends the test at the first sample without a machine label; the label's value is
      // unescaped before it is compared with the input names.
      ASSERT_TRUE(std::regex_search(labels, l, machineLabel)) << line;
      seenMachines.insert(Unescape(l[1]));
    } else {
      // Any other line fails, blank ones included, so the text must contain none.
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }
  for (std::string const& name : counters)
    EXPECT_EQ(name.substr(name.size() - 6), "_total") << name;
  EXPECT_GT(samples, 0);
  std::set<std::string> expected;
  for (MachineStats const& m : machines)
    expected.insert(m.machine.rfind("latin1", 0) == 0 ? "latin1 \xEF\xBF\xBDt\xEF\xBF\xBD"
                                                      : m.machine);
  EXPECT_EQ(seenMachines, expected);
  // One sample is matched literally, which pins the metric name, the order of the machine, version
  // and tier labels, and the first machine's value of 10 exact lookups.
  EXPECT_NE(
      text.find("mccache_hits_total{machine=\"Render Node 1\",version=\"17\",tier=\"memory\"} "
                "10\n"),
      std::string::npos)
      << text;
}

TEST(StatsReport, TheJsonParsesAndSumsTheMachines) {
  std::vector<MachineStats> const machines = AwkwardMachines();
  // The folder holds a quote, so the parse also checks that the JSON string is escaped.
  nlohmann::json const j =
      nlohmann::json::parse(mccache::StatsJson(machines, "/root/x\"y", "17")); // throws if not
  EXPECT_EQ(j["folder"], "/root/x\"y");
  ASSERT_EQ(j["machines"].size(), machines.size());
  uint64_t hits = 0, renders = 0;
  for (size_t i = 0; i < machines.size(); ++i) {
    hits += j["machines"][i]["figures"]["hits_memory"].get<uint64_t>();
    renders += j["machines"][i]["figures"]["renders"].get<uint64_t>();
  }
  // Indices follow the order of AwkwardMachines; in JSON the newline stays in the string, where
  // the label form escaped it.
  EXPECT_EQ(j["machines"][3]["machine"], "two\nlines");
  EXPECT_EQ(j["machines"][4]["machine"], "latin1 \xEF\xBF\xBDt\xEF\xBF\xBD"); // U+FFFD
  EXPECT_EQ(j["figures"]["hits_memory"].get<uint64_t>(), hits);
  EXPECT_EQ(j["figures"]["renders"].get<uint64_t>(), renders);
  // 10 + 5 + 1 + 0 + 7 exact lookups over the five machines.
  EXPECT_EQ(hits, 23u);
  // Five machines at 1.5 s each.
  EXPECT_DOUBLE_EQ(j["figures"]["render_time_saved_s"].get<double>(), 7.5);
}

TEST(StatsReport, FiguresThatDependOnSeveralCountersNeverWrap) {
  // A running process's file can be written between two counters of one request: the
  // difference is then taken as none, not as 2^64 - 1.
  struct Case {
    uint64_t found, waited, readBack, createdPending, sharedHits;
    uint64_t memory, misses;
  } const cases[] = {
      {10, 2, 3, 4, 1, 5, 3},
      {1, 1, 1, 0, 1, 0, 0},
      {0, 0, 0, 5, 5, 0, 0},
  };
  // In the first case, 10 − 2 − 3 gives 5 memory hits and 4 − 1 gives 3 misses. In the second, 1 −
  // 1 − 1 and 0 − 1 would go below zero and give 0. The third leaves 5 − 5 = 0 misses. In every
  // case the disk hits equal the read-back count.
  for (Case const& c : cases) {
    MC_Statistics s;
    s.lookups_exact = c.found;
    s.lookups_waited = c.waited;
    s.lookups_read_back = c.readBack;
    s.lookups_created_pending = c.createdPending;
    s.shared_hits = c.sharedHits;
    mccache::StatsFigures const f = mccache::FiguresOf(s);
    EXPECT_EQ(f.hits_memory, c.memory);
    EXPECT_EQ(f.hits_disk, c.readBack);
    EXPECT_EQ(f.misses, c.misses);
  }
}

} // namespace
