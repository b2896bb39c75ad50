#!/usr/bin/env bash
# mccache stats end to end on a temporary root: three runs on each of two machines, and the
# counters add up to what the runs reported (each machine, and the sum); the JSON parses;
# the Prometheus text is well-formed; --zero of one machine and of all; and the ways a user
# goes wrong exit 2.
set -euo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/mccache-stats.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: no python3"; exit 0; }

run=(--frames 60 --frame-kb 64 --threads 3 --requests 400 --memory-mb 1 --render-ms 1
     --no-progress --json)
for machine in "Node A" 'Node "B"'; do
  for i in 1 2 3; do
    "$tool" simulate --root "$root" --machine "$machine" "${run[@]}" --seed "$i" \
      >"$work/run-$machine-$i.json" || fail "simulate $machine $i"
  done
done

"$tool" stats --root "$root" --json >"$work/stats.json" || fail "stats --json"
python3 - "$work" <<'PY' || fail "the counters do not add up to the runs' reports"
import glob, json, os, sys
work = sys.argv[1]
stats = json.load(open(os.path.join(work, "stats.json")))
pairs = {"hits_in_memory": "hits_memory", "hits_from_disk": "hits_disk", "renders": "renders",
         "waits": "waits"}
total = {k: 0 for k in pairs}
machines = {m["machine"]: m["figures"] for m in stats["machines"]}
assert set(machines) == {"Node A", 'Node "B"'}, machines
for name, figures in machines.items():
    mine = {k: 0 for k in pairs}
    for path in glob.glob(os.path.join(work, "run-%s-*.json" % name)):
        report = json.load(open(path))
        for k in pairs:
            mine[k] += report[k]
    for k, v in pairs.items():
        assert figures[v] == mine[k], (name, k, figures[v], mine[k])
        total[k] += mine[k]
for k, v in pairs.items():
    assert stats["figures"][v] == total[k], (k, stats["figures"][v], total[k])
print("stats after 3 runs of 2 machines:", {v: stats["figures"][v] for v in pairs.values()})
PY

# The text format of a collector's textfile directory: every line a HELP, a TYPE or a sample,
# a counter's name ending in _total, the machine named "B" in quotes escaped.
"$tool" stats --root "$root" --prometheus >"$work/metrics.prom" || fail "stats --prometheus"
python3 - "$work/metrics.prom" <<'PY' || fail "the Prometheus text is not well-formed"
import re, sys
typed = {}
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    if m := re.fullmatch(r"# HELP ([a-z_]+) \S.*", line):
        continue
    if m := re.fullmatch(r"# TYPE ([a-z_]+) (counter|gauge)", line):
        typed[m[1]] = m[2]
        assert m[2] != "counter" or m[1].endswith("_total"), line
        continue
    m = re.fullmatch(r'([a-z_]+)\{((?:[a-z_]+="(?:[^"\\\n]|\\.)*",?)+)\} \d+(\.\d+)?', line)
    assert m and m[1] in typed, line
assert 'machine="Node \\"B\\""' in open(sys.argv[1]).read()
PY

# A zero of one machine leaves the other's counts; a zero of all leaves none; a run after it
# shows alone.
"$tool" stats --root "$root" --zero --machine "Node A" >/dev/null || fail "stats --zero --machine"
after=$("$tool" stats --root "$root" --json)
python3 -c '
import json, sys
m = {x["machine"]: x["figures"] for x in json.loads(sys.argv[1])["machines"]}
assert m["Node A"]["renders"] == 0 and m["Node A"]["hits_memory"] == 0, m["Node A"]
assert m["Node \"B\""]["renders"] > 0, m
' "$after" || fail "--zero --machine zeroed the wrong counters: $after"
"$tool" stats --root "$root" --zero --json >"$work/zero.json" || fail "stats --zero"
python3 -c 'import json,sys; assert json.load(open(sys.argv[1]))["zeroed_machines"] == 2' \
  "$work/zero.json" || fail "--zero did not zero both machines"
"$tool" simulate --root "$root" --machine "Node A" "${run[@]}" --seed 9 >"$work/one.json"
"$tool" stats --root "$root" --json >"$work/after.json"
python3 - "$work/one.json" "$work/after.json" <<'PY' || fail "after a zero, not just the new run"
import json, sys
run, stats = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
assert stats["figures"]["renders"] == run["renders"], (stats["figures"], run)
assert stats["figures"]["hits_disk"] == run["hits_from_disk"], (stats["figures"], run)
PY

# Usage errors.
set +e
"$tool" stats --root "$root" --json --prometheus >/dev/null 2>&1
[[ $? == 2 ]] || fail "--json with --prometheus is not a usage error"
"$tool" stats --root "$work/none" >/dev/null 2>&1
[[ $? == 1 ]] || fail "a missing root is not an error"
set -e
echo "PASS"
