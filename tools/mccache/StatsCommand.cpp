// mccache stats: reads (or zeroes) the counters under the root and prints them.
#include <iostream>

#include <nlohmann/json.hpp>

#include <MC/host/Strings.h>

#include "Folder.h"
#include "Stats.h"
#include "Tool.h"

namespace mccache {

// Zeroes the counters or prints them. An empty o.machine selects every machine. Otherwise only the
// emptiness of o.machine is used, and this machine's own folder name is passed.
int Stats(Options const& o) {
  PrepareHost(o);
  voredod::Dir const root(voredod::UTF8to16(o.root));
  std::u16string const version = voredod::UTF8to16(o.version_text);
  std::u16string const machine = o.machine.empty() ? std::u16string() : MC_GetMachineFolderName();
  std::string const folder = voredod::UTF16to8(MC_GetStatisticsFolder(root, version).FullPath());
  // Zeroing prints its result and returns without reading the counters.
  if (o.zero_stats) {
    int zeroed = 0;
    try {
      zeroed = MC_ZeroLastingStatistics(root, version, machine);
    } catch (int32_t code) {
      throw Failure("cannot zero the statistics in " + folder + " (error " + std::to_string(code) +
                    "); check that you may write there");
    }
    nlohmann::ordered_json j;
    j["folder"] = folder;
    j["zeroed_machines"] = zeroed;
    std::cout << (o.json ? j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                         : "statistics zeroed: " + std::to_string(zeroed) + " machine" +
                               (zeroed == 1 ? "" : "s") + " in " + folder)
              << "\n";
    return 0;
  }
  std::vector<MachineStats> machines;
  // Moves each machine's statistics into a MachineStats, with a display name derived from its
  // folder.
  for (MC_MachineStatistics& s : MC_ReadLastingStatistics(root, version, machine))
    machines.push_back({MachineName(s.machine_folder), std::move(s)});
  // When both are set, Prometheus output wins over JSON.
  std::cout << (o.prometheus ? StatsPrometheus(machines, o.version_text)
                : o.json     ? StatsJson(machines, folder, o.version_text)
                             : StatsText(machines, folder));
  return 0;
}

} // namespace mccache
