#!/usr/bin/env bash
# mccache end to end on temporary roots: two simulations (the second reads frames back
# from disk and renders fewer), info, scan, purge (the folder is empty afterwards), JSON
# that parses, a timeline picture that is valid XML, and the ways a user goes wrong: each
# exits non-zero with a message and leaves the user's files alone.
set -euo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/mccache-test.XXXXXX")
chmod 755 "$work"
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
fail() { echo "FAIL: $*" >&2; exit 1; }

have_python=false
command -v python3 >/dev/null && python3 -c 'import json, xml.etree.ElementTree' 2>/dev/null &&
  have_python=true
field() { # field NAME JSON: a top-level value (numbers as printed, booleans as true/false)
  sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" <<<"$2" | head -n 1
}
json_ok() {
  if $have_python; then python3 -c 'import json,sys; json.load(sys.stdin)' <<<"$1"
  else [[ $1 == \{*\} ]]; fi
}
files_in() { find "$1" -type f | wc -l; }

run=(--frames 60 --frame-kb 64 --threads 3 --requests 600 --memory-mb 1 --render-ms 3
     --no-progress --json)
cold=$("$tool" simulate --root "$root" "${run[@]}" --timeline "$work/cold.svg") ||
  fail "cold simulate"
json_ok "$cold" || fail "cold run JSON: $cold"
warm=$("$tool" simulate --root="$root" "${run[@]}" --timeline "$work/warm.svg") ||
  fail "warm simulate"
json_ok "$warm" || fail "warm run JSON: $warm"
echo "cold: $cold"
echo "warm: $warm"
(( $(field files_written "$cold") > 0 )) || fail "the cold run wrote no files"
(( $(field files_adopted "$warm") > 0 )) || fail "the warm run adopted nothing"
(( $(field hits_from_disk "$warm") > 0 )) || fail "the warm run read nothing back"
(( $(field renders "$warm") < $(field renders "$cold") )) || fail "the warm run rendered as much"
# Frames read back from an earlier run's files saved render time too, estimated.
awk -v e="$(field render_time_saved_estimated_s "$warm")" 'BEGIN { exit !(e > 0) }' ||
  fail "the warm run estimated no render time saved for adopted frames"

# The timeline pictures: plain SVG (no script), valid XML; in the grid, cells of every kind
# of outcome; the memory budget (--memory-mb 1) as a line in the memory panel; the files the
# cold run wrote as they were written; the disk cache growing from nothing in the cold run,
# and from the cold run's files (adopted, their own shade) in the warm run.
if $have_python; then
  python3 - "$work/cold.svg" "$work/warm.svg" <<'PY' || fail "the timeline is not the expected SVG"
import sys, xml.etree.ElementTree as ET
ns = "{http://www.w3.org/2000/svg}"
written, adopted = "#8c564b", "#d9c3bd"

def load(path):
    root = ET.parse(path).getroot()
    assert root.tag == ns + "svg", root.tag
    assert not list(root.iter(ns + "script"))
    return root, {g.get("id"): g for g in root.iter(ns + "g")}

def bars(group, colour=None):  # the rectangles drawn in a panel, its frame left out
    rects = list(group.iter(ns + "rect"))[1:]
    return [r for r in rects if colour is None or r.get("fill") == colour]

root, g = load(sys.argv[1])
fills = {r.get("fill") for r in bars(g["grid"])}
for colour in ("#d62728", "#2ca02c", "#1f77b4"):  # rendered, memory hit, read back
    assert colour in fills, ("grid", colour, fills)
line = [l for l in g["memory"].iter(ns + "line") if l.get("id") == "budget"]
assert line, "no budget line"
frame = list(g["memory"].iter(ns + "rect"))[0]
left, width = float(frame.get("x")), float(frame.get("width"))
assert left < float(line[0].get("x1")) < left + width, "budget line outside the panel"
assert any("budget 1.0 MiB" in (t.text or "") for t in root.iter(ns + "text"))
assert bars(g["writes"]), "no files drawn as written"
grown = [float(r.get("width")) for r in bars(g["disk"], written)]
assert grown and grown[0] < grown[-1], ("the cold run's disk cache did not grow", grown)
assert not bars(g["disk"], adopted), "the cold run adopted files from nowhere"

root, g = load(sys.argv[2])
assert bars(g["disk"], adopted), "the warm run's adopted files are not drawn"
PY
fi

info=$("$tool" info --root "$root" --json) || fail "info"
json_ok "$info" || fail "info JSON: $info"
(( $(field size_bytes "$info") > 0 )) || fail "info shows an empty cache: $info"
"$tool" info --root "$root" | grep -q "disk cache folder" || fail "info text"

scan=$("$tool" scan --root "$root" --json) || fail "scan"
json_ok "$scan" || fail "scan JSON: $scan"
grep -q '"Frame"' <<<"$scan" || fail "scan found no frames: $scan"

# Fault: looking made folders. info and scan on an empty root leave it empty.
empty=$work/empty
mkdir "$empty"
for cmd in info scan; do
  "$tool" "$cmd" --root "$empty" >/dev/null || fail "$cmd of an empty root"
done
[[ -z $(ls -A "$empty") ]] || fail "info or scan made: $(find "$empty" -mindepth 1)"

# Another machine's folder under the same root: info lists it with its size, and purge
# --machine empties it (and only it).
"$tool" simulate --root "$root" "${run[@]}" --machine "Render Node 2" >/dev/null ||
  fail "simulate as another machine"
info=$("$tool" info --root "$root" --json) || fail "info with another machine"
json_ok "$info" || fail "info JSON with another machine: $info"
grep -q '"other_machines":{"Render Node 2":{"files":[1-9][0-9]*,"bytes":[1-9]' <<<"$info" ||
  fail "info does not list the other machine's folder: $info"
mine=$(field size_bytes "$info")
"$tool" purge --root "$root" --machine "Render Node 2" >/dev/null 2>&1 || fail "purge --machine"
other_folder=$(find "$root/Nerad/Ostrafex" -type d -name '*Render Node 2*')
[[ -n $other_folder ]] || fail "no folder of the other machine"
(( $(files_in "$other_folder") == 0 )) || fail "purge --machine left files in $other_folder"
(( $(field size_bytes "$("$tool" info --root "$root" --json)") == mine )) ||
  fail "purge --machine touched this machine's folder"

# Fault: looking deleted. Files of another application version in the same folder are
# counted apart by info and scan, and stay; a simulate of this version may delete them.
other=$work/other
mkdir "$other"
"$tool" simulate --root "$other" --app-version 1 "${run[@]}" >/dev/null || fail "simulate v1"
# (The counters kept beside the disk cache folders are files too: only the cache's are counted.)
n=$(files_in "$other/Nerad/Ostrafex")
(( n > 0 )) || fail "simulate --app-version 1 wrote nothing"
for cmd in info scan; do
  out=$("$tool" "$cmd" --root "$other" --json) || fail "$cmd of another version's files"
  left=$(files_in "$other/Nerad/Ostrafex")
  (( left == n )) || fail "$cmd deleted files: $n before, $left after"
  (( $(field other_app_version_files "$out") == n )) || fail "$cmd did not count them: $out"
  (( $(field files "$out") == 0 )) || fail "$cmd counted them as this version's: $out"
done

# Fault: a lowered size limit applies to the files adopted at start-up.
limited=$("$tool" simulate --root "$root" --limit-mb 1 --requests 0 --no-progress --json \
  2>"$work/err") || fail "simulate with a lowered limit"
(( $(field disk_cache_bytes "$limited") <= 1048576 )) || fail "over the limit: $limited"
grep -q "over the size limit of 1.0 MiB: the start-up scan evicts" "$work/err" ||
  fail "the eviction was not announced: $(cat "$work/err")"
for f in files_evicted_at_startup bytes_evicted_at_startup; do
  (( $(field "$f" "$limited") > 0 )) || fail "$f is not in the report: $limited"
done
info=$("$tool" info --root "$root" --json) || fail "info after the lowered limit"
(( $(field size_bytes "$info") <= 1048576 )) || fail "files over the limit stayed: $info"
(( $(field size_bytes "$info") > 0 )) || fail "the lowered limit emptied the folder: $info"

purge=$("$tool" purge --root "$root" --json) || fail "purge"
json_ok "$purge" || fail "purge JSON: $purge"
# The counters kept beside the folders stay (mccache stats --zero starts them again).
(( $(files_in "$root/Nerad/Ostrafex") == 0 )) ||
  fail "purge left $(files_in "$root/Nerad/Ostrafex") files"
[[ $(field ok "$purge") == true ]] || fail "purge did not say it purged: $purge"

# Fault: a refused or failed purge reported success. A version text of 200 does not fit
# the application version word's seven bits, so the cache refuses; as another user the
# files cannot be deleted.
v200=$work/v200
mkdir "$v200"
"$tool" simulate --root "$v200" --version-text 200 "${run[@]}" >/dev/null || fail "simulate 200"
n=$(files_in "$v200/Nerad/Ostrafex")
code=0
out=$("$tool" purge --root "$v200" --version-text 200 --json 2>"$work/err") || code=$?
(( code == 1 )) || fail "a refused purge exited $code"
grep -q "refused" "$work/err" || fail "a refused purge said: $(cat "$work/err")"
[[ $(field ok "$out") == false ]] || fail "a refused purge reported: $out"
(( $(files_in "$v200/Nerad/Ostrafex") == n )) || fail "a refused purge deleted files"
if (( EUID == 0 )) && command -v setpriv >/dev/null; then
  ro=$work/readonly
  mkdir "$ro"
  "$tool" simulate --root "$ro" "${run[@]}" >/dev/null || fail "simulate for the read-only purge"
  n=$(files_in "$ro/Nerad/Ostrafex")
  code=0
  setpriv --reuid 65534 --regid 65534 --clear-groups "$tool" purge --root "$ro" \
    >"$work/out" 2>"$work/err" || code=$?
  (( code == 1 )) || fail "a purge that could delete nothing exited $code: $(cat "$work/err")"
  grep -q "purge failed" "$work/err" || fail "a failed purge said: $(cat "$work/err")"
  (( $(files_in "$ro/Nerad/Ostrafex") == n )) || fail "files went although the purge failed"
fi

# Faults: an empty --root meant the default folder; a mistyped root was created.
home=$work/home
mkdir -p "$home/mccache"
touch "$home/mccache/keep"
code=0
XDG_CACHE_HOME=$home "$tool" purge --root "" 2>"$work/err" || code=$?
(( code == 2 )) || fail "purge --root '' exited $code"
[[ -e $home/mccache/keep ]] || fail "purge --root '' touched the default folder"
for cmd in info scan purge simulate; do
  code=0
  "$tool" "$cmd" --root "$root/typo/deeper" 2>"$work/err" >/dev/null || code=$?
  (( code == 1 )) || fail "$cmd on a missing root exited $code"
  grep -qF "$root/typo/deeper" "$work/err" || fail "$cmd did not name the missing root"
  grep -q -- "--create" "$work/err" || fail "$cmd did not offer --create"
done
[[ ! -e $root/typo ]] || fail "a mistyped root was created"
"$tool" info --root "$root/made" --create >/dev/null || fail "info --create"
[[ -d $root/made ]] || fail "--create made no folder"
# ... and nothing in it: info looks, as its help says.
[[ -z $(ls -A "$root/made") ]] || fail "info --create made more than the root: $(ls -A "$root/made")"
"$tool" info --help | tr "\n" " " | grep -q -- "makes nothing but a missing root folder when --create" ||
  fail "info --help does not say what --create makes"
XDG_CACHE_HOME=$work/fresh "$tool" simulate --requests 0 --no-progress >/dev/null ||
  fail "simulate on the default root"
[[ -d $work/fresh/mccache ]] || fail "simulate did not create the default root"

# Fault: the module's dialog text. The tool says what failed and where, in its own words.
unusable=$work/unusable
mkdir "$unusable"
printf 'x' >"$unusable/Nerad" # where the cache's folders would go
code=0
"$tool" simulate --root "$unusable" --requests 0 --no-progress 2>"$work/err" >/dev/null || code=$?
(( code == 1 )) || fail "an unusable root exited $code"
grep -qF "$unusable" "$work/err" || fail "the error names no path: $(cat "$work/err")"
grep -q "14855" "$work/err" || fail "the error gives no code: $(cat "$work/err")"
if grep -qi "preferences\|reset to the system" "$work/err"; then
  fail "the host's dialog text reached the terminal: $(cat "$work/err")"
fi

# Fault: a volume with less free space than the reserve wrote nothing, silently.
printf '[Additional Disk Cache Controls]\nMinimum Volume Free Space (Gigabytes) = 2000000000\n' \
  >"$work/reserve.ini"
held=$work/held
mkdir "$held"
out=$("$tool" simulate --root "$held" --prefs "$work/reserve.ini" "${run[@]}") ||
  fail "simulate under the reserve"
(( $(field files_written "$out") == 0 )) || fail "files written under the reserve: $out"
[[ $(field writes_held_back "$out") == true ]] || fail "the report hides the reserve: $out"
"$tool" simulate --root "$held" --prefs "$work/reserve.ini" --requests 10 --no-progress |
  grep -q "Minimum Volume Free Space (Gigabytes)" || fail "the report names no setting"

# Ctrl-C during a run prints the report of what was done.
sigroot=$work/sigint
mkdir "$sigroot"
"$tool" simulate --root "$sigroot" --frames 60 --frame-kb 64 --threads 2 --requests 100000000 \
  --render-ms 20 --no-progress --json >"$work/sigint.json" 2>/dev/null &
pid=$!
for _ in $(seq 600); do # until the run has written a file: its handler is in place
  (( $(files_in "$sigroot") > 0 )) && break
  sleep 0.1
done
kill -INT "$pid"
code=0
wait "$pid" || code=$?
(( code == 130 )) || fail "an interrupted run exited $code"
out=$(cat "$work/sigint.json")
json_ok "$out" || fail "no report after Ctrl-C: $out"
[[ $(field interrupted "$out") == true ]] || fail "the report does not say interrupted: $out"

# Ctrl-C during a purge stops it: it says what it removed and what is left, exits 130.
slow="$work/slow/Nerad/Ostrafex/1/Disk Cache - Slow.noindex"
mkdir -p "$slow"
(cd "$slow" && mkdir d{1..3000} && touch d{1..3000}/f)
"$tool" purge --root "$work/slow" --machine Slow --json >"$work/purge.json" 2>"$work/err" &
pid=$!
for _ in $(seq 3000); do # until it announces the purge: its handler is in place
  grep -q "Ctrl-C stops" "$work/err" && break
  sleep 0.01
done
kill -INT "$pid"
code=0
wait "$pid" || code=$?
out=$(cat "$work/purge.json")
(( code == 130 )) || fail "an interrupted purge exited $code: $out"
json_ok "$out" || fail "no report after Ctrl-C in a purge: $out"
[[ $(field interrupted "$out") == true ]] || fail "the purge report does not say interrupted: $out"
(( $(files_in "$work/slow") > 0 )) || fail "the interrupted purge removed everything"
(( $(field left_files "$out") == $(files_in "$work/slow") )) ||
  fail "the purge report's files left are not what is left: $out"
grep -q "purge interrupted (Ctrl-C): [0-9]* files (.*) removed, [0-9]* files" "$work/err" ||
  fail "the interrupted purge said: $(cat "$work/err")"

# Bad input: usage errors exit 2, a bad root or settings file exits 1; each says why. With
# --json the error is also a JSON object on stdout.
expect() { # expect CODE ARGS...
  local want=$1; shift
  local err code=0
  err=$("$tool" "$@" 2>&1 >/dev/null) || code=$?
  (( code == want )) || fail "'$*' exited $code, wanted $want"
  [[ -n $err ]] || fail "'$*' said nothing"
}
expect 2
expect 2 frobnicate
expect 2 simulate --frames
expect 2 simulate --frames many
expect 2 info --json=yes
# Each case: the exit code and what its one line of error says (a usage error prints no
# usage, so that the line stays on screen).
says() { # says CODE PATTERN ARGS...
  local want=$1 pattern=$2; shift 2
  local err code=0
  err=$("$tool" "$@" 2>&1 >/dev/null) || code=$?
  (( code == want )) || fail "'$*' exited $code, wanted $want: $err"
  grep -q -- "$pattern" <<<"$err" || fail "'$*' did not say '$pattern': $err"
  (( want != 2 )) || [[ $(wc -l <<<"$err") == 1 ]] || fail "'$*' said more than one line: $err"
}
printf '[Additional Disk Cache Controls]\nProclivity Multiplier 2 = lots\n' >"$work/bad.ini"
printf '[Additional Disk Cache Controls]\nno equals sign\n' >"$work/broken.ini"
odd=$work/$(printf 'caf\xe9') # an existing root whose name is not UTF-8
mkdir "$odd"
says 2 "did you mean --frames?" simulate --frame 10
says 2 "it is an option of purge" info --all-versions
says 2 "needs a file name" simulate --timeline ""
says 2 "needs a file name" simulate --report-json ""
says 2 "needs a file name" info --prefs ""
says 2 "whole number from 0 to 10, not 'abc'" info --trace MC_Stuff:abc
says 2 "unknown trace category 'foo'" info --trace foo:1
says 1 "bad.ini, section \[Additional Disk Cache Controls\], key \"Proclivity Multiplier 2\": 'lots'" \
  info --root "$root" --prefs "$work/bad.ini"
says 1 "broken.ini: line 2" info --root "$root" --prefs "$work/broken.ini"
says 1 "not UTF-8" info --root "$odd"
says 1 "cannot write the timeline .*does not exist" simulate --root "$empty" \
  --timeline "$work/nowhere/t.svg"
says 1 "cannot write the JSON report .*it is a folder" simulate --root "$empty" --report-json "$work"
[[ -z $(ls -A "$empty") ]] || fail "a run whose output cannot be written ran"
out=$("$tool" info --root "$odd" --json 2>/dev/null) || true
json_ok "$out" || fail "a path that is not UTF-8 broke the JSON: $out"
# A picture that cannot be written at the end (a full device): the report still comes.
code=0
out=$("$tool" simulate --root "$empty" --requests 20 --no-progress --timeline /dev/full --json \
  2>"$work/err") || code=$?
(( code == 1 )) || fail "an unwritten picture exited $code"
json_ok "$out" || fail "no report with the error: $out"
(( $(field requests "$out") == 20 )) || fail "the report lacks the run's figures: $out"
grep -q "cannot write the timeline to /dev/full" "$work/err" || fail "said: $(cat "$work/err")"
# An unreachable shared server: one warning line, and the run goes on (on a root of its own,
# so that its frames are misses that ask the tier).
code=0
"$tool" simulate --root "$work/unreached" --create --requests 5 --no-progress \
  --shared redis://127.0.0.1:1 \
  >/dev/null 2>"$work/err" || code=$?
(( code == 0 )) || fail "an unreachable server stopped the run: $(cat "$work/err")"
# (A build without the tier says once that it ignores the address.)
warned="warning: the shared server"
"$tool" --version | grep -q "^shared tier: built in" || warned="this build has no shared tier"
[[ $(grep -c "$warned" "$work/err") == 1 ]] ||
  fail "an unreachable server was not warned of once: $(cat "$work/err")"
# ... and the run says, one line each, that the tier failed and how often it was out.
if "$tool" --version | grep -q "^shared tier: built in"; then
  grep -q "^mccache: shared tier: [1-9][0-9]* errors\? (a server, or the way to it, failed)" \
    "$work/err" || fail "the tier's errors were not said: $(cat "$work/err")"
  grep -q "^mccache: shared tier: 1 outage " "$work/err" ||
    fail "the tier's outage was not said: $(cat "$work/err")"
fi
# A list: each server asked, each unreachable one named in a warning of its own; the list is
# also what a --prefs file may give the cache.
if "$tool" --version | grep -q "^shared tier: built in"; then
  "$tool" simulate --root "$empty" --requests 5 --no-progress \
    --shared "redis://127.0.0.1:1, redis://127.0.0.1:2" >/dev/null 2>"$work/err" ||
    fail "unreachable servers stopped the run: $(cat "$work/err")"
  for port in 1 2; do
    [[ $(grep -c "warning: the shared server redis://127.0.0.1:$port/0 cannot" "$work/err") == 1 ]] ||
      fail "server $port of the list was not warned of once: $(cat "$work/err")"
  done
  printf '[Additional Disk Cache Controls]\nShared Cache Server = redis://127.0.0.1:1, redis://127.0.0.1:2\n' \
    >"$work/farm.ini"
  "$tool" info --root "$root" --prefs "$work/farm.ini" >/dev/null 2>"$work/err" ||
    fail "a list of servers in --prefs was refused: $(cat "$work/err")"
fi
# info --shared against a private redis-server: its memory, limit and eviction policy.
if command -v redis-server >/dev/null && "$tool" --version | grep -q "^shared tier: built in"; then
  redis-server --port 0 --unixsocket "$work/redis.sock" --save '' --appendonly no \
    >"$work/redis.log" 2>&1 &
  redis_pid=$!
  trap 'kill "$redis_pid" 2>/dev/null || true; chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 200); do [[ -S $work/redis.sock ]] && break; sleep 0.05; done
  out=$("$tool" info --root "$root" --shared "unix://$work/redis.sock" --json) ||
    fail "info --shared"
  kill "$redis_pid"
  wait "$redis_pid" 2>/dev/null || true
  json_ok "$out" || fail "info --shared JSON: $out"
  [[ $(field shared_server "$out") == "\"unix://$work/redis.sock\"" ]] || fail "no server: $out"
  (( $(field shared_used_memory_bytes "$out") > 0 )) || fail "no used memory: $out"
  [[ $(field shared_maxmemory_bytes "$out") == 0 ]] || fail "no maxmemory: $out"
  [[ $(field shared_eviction_policy "$out") == '"noeviction"' ]] || fail "no policy: $out"
  grep -q '"warnings":\["unix://[^"]*redis.sock: maxmemory is unset' <<<"$out" ||
    fail "no warning: $out"
fi
# A machine that dies while it renders a frame: another that wants the frame waits out the
# dead one's claim (3 s), then renders it, and says the wait ended without the frame.
if command -v redis-server >/dev/null && command -v redis-cli >/dev/null &&
  "$tool" --version | grep -q "^shared tier: built in"; then
  redis-server --port 0 --unixsocket "$work/claims.sock" --save '' --appendonly no \
    >"$work/claims.log" 2>&1 &
  claims_pid=$!
  trap 'kill "$claims_pid" 2>/dev/null || true; chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 200); do [[ -S $work/claims.sock ]] && break; sleep 0.05; done
  printf '[Additional Disk Cache Controls]\nShared Cache Claim (ms) = 3000\n' >"$work/claim.ini"
  one=(--root "$work/farm" --create --frames 1 --requests 1 --threads 1 --no-progress
       --shared "unix://$work/claims.sock" --prefs "$work/claim.ini")
  "$tool" simulate "${one[@]}" --machine "Dies" --render-ms 60000 >/dev/null 2>&1 &
  dies_pid=$!
  for _ in $(seq 400); do
    [[ -n $(redis-cli -s "$work/claims.sock" --scan --pattern 'MC/*#claim') ]] && break
    sleep 0.05
  done
  kill -KILL "$dies_pid"
  wait "$dies_pid" 2>/dev/null || true
  out=$("$tool" simulate "${one[@]}" --machine "Waits" --render-ms 1 --json 2>"$work/err") ||
    fail "the waiting machine: $(cat "$work/err")"
  kill "$claims_pid"
  wait "$claims_pid" 2>/dev/null || true
  [[ $(field shared_claim_waits_without_value "$out") == 1 ]] || fail "no wait counted: $out"
  (( $(field renders "$out") == 1 )) || fail "the waiting machine did not render: $out"
  grep -q "^mccache: shared tier: 1 wait for another machine's render ended without its frame" \
    "$work/err" || fail "the wait without a frame was not said: $(cat "$work/err")"
fi
# A frame that cannot be allocated: a clear error, not an abort (not under a sanitizer,
# which needs more address space than the limit).
if ! ldd "$tool" | grep -q 'lib[at]san'; then
  code=0
  out=$(ulimit -v 800000 && "$tool" simulate --root "$empty" --frame-kb 1048576 --requests 8 \
    --no-progress --json 2>"$work/err") || code=$?
  (( code == 1 )) || fail "a frame that cannot be allocated exited $code: $(cat "$work/err")"
  json_ok "$out" || fail "a frame that cannot be allocated printed no JSON: $out"
  grep -q "cannot allocate a frame" <<<"$out" || fail "said: $out"
fi
# The shared tier's address and the played machine's name: refused when malformed, empty
# or too long for a folder name, and where the command does not take them.
long_name=$(printf 'n%.0s' {1..65})
for bad in "simulate --shared" "simulate --shared=" "simulate --shared=http://host" \
  "info --shared=redis://host:99999" "scan --shared=unix:///tmp/s" "simulate --machine=" \
  "simulate --machine=$long_name" "simulate --shared=redis://a,redis://a" \
  "simulate --shared=redis://render@host" "info --shared-read-only"; do
  # shellcheck disable=SC2086 # command, option and value
  expect 2 $bad --root "$root"
done
# A refused address says why, and never shows its password.
err=$("$tool" simulate --root "$root" --shared=redis://render:50%zz@host 2>&1 >/dev/null) || true
grep -q "%25" <<<"$err" || fail "a bad percent escape gave no reason: $err"
grep -q "50%zz" <<<"$err" && fail "a refused address showed its password: $err"
# A bad server in a --prefs file: the parser's reason, and never the password, on stderr and
# in the JSON error.
printf '[Additional Disk Cache Controls]\nShared Cache Server = redis://:Zq8-s3cret@host:0\n' \
  >"$work/secret.ini"
code=0
out=$("$tool" info --root "$root" --prefs "$work/secret.ini" --json 2>"$work/err") || code=$?
(( code == 1 )) || fail "a bad server in --prefs exited $code"
json_ok "$out" || fail "a bad server in --prefs printed no JSON: $out"
for said in "$out" "$(cat "$work/err")"; do
  grep -q "the port is not a number" <<<"$said" || fail "a bad server gave no reason: $said"
  grep -q "redis://\*\*\*@host:0" <<<"$said" || fail "a bad server was not named: $said"
  grep -q "Zq8-s3cret" <<<"$said" && fail "a bad server in --prefs showed its password: $said"
done
# The servers with a password: from the environment or a file, kept out of the process list;
# on the command line, a warning says who can read it. info is a health check: a server that
# cannot be reached makes it exit 1, and says so.
if "$tool" --version | grep -q "^shared tier: built in"; then
  printf '# the farm\n  redis://:Zq8-s3cret@127.0.0.1:1  \n\nredis://127.0.0.1:2\n' >"$work/servers"
  for how in file environment command-line; do
    code=0
    case $how in
    file) "$tool" info --root "$root" --shared-file "$work/servers" --json ;;
    environment) MCCACHE_SHARED="redis://:Zq8-s3cret@127.0.0.1:1, redis://127.0.0.1:2" \
      "$tool" info --root "$root" --json ;;
    command-line) "$tool" info --root "$root" --json \
      --shared "redis://:Zq8-s3cret@127.0.0.1:1, redis://127.0.0.1:2" ;;
    esac >"$work/out" 2>"$work/err" || code=$?
    (( code == 1 )) || fail "info with unreachable servers ($how) exited $code: $(cat "$work/err")"
    json_ok "$(cat "$work/out")" || fail "info ($how) JSON: $(cat "$work/out")"
    [[ $(grep -o '"shared_server_state_[12]":"unreachable"' "$work/out" | wc -l) == 2 ]] ||
      fail "info ($how) did not report both servers: $(cat "$work/out")"
    [[ $(grep -c "cannot be reached" "$work/err") == 2 ]] ||
      fail "info ($how) did not name each unreachable server: $(cat "$work/err")"
    warnings=$(grep -c "warning: --shared holds a password" "$work/err" || true)
    [[ $warnings == $([[ $how == command-line ]] && echo 1 || echo 0) ]] ||
      fail "info ($how) warned $warnings times of the password: $(cat "$work/err")"
    grep -q "Zq8-s3cret" "$work/out" "$work/err" && fail "info ($how) showed the password"
  done
  MCCACHE_SHARED=redis://host:0 expect 2 info --root "$root"
  expect 2 info --root "$root" --shared-file "$work/servers" --shared redis://host
  expect 2 info --root "$root" --shared-file "$work/nowhere"
fi
expect 1 info --root "$root/missing/deeper" --prefs /nonexistent.ini
printf 'x' >"$root/plain-file"
expect 1 info --root "$root/plain-file"
# Out-of-range numbers: refused with the allowed range, before anything runs.
for bad in "--threads 100000" "--frame-kb 4194304" "--frame-kb 4294967295" "--frames 0" \
  "--threads 0" "--limit-mb 99999999" "--memory-mb 0" "--requests -1"; do
  code=0
  # shellcheck disable=SC2086 # option and value
  err=$("$tool" simulate --root "$root" $bad --no-progress 2>&1 >/dev/null) || code=$?
  (( code == 2 )) || fail "simulate $bad exited $code"
  grep -q "from [0-9]* to [0-9]*" <<<"$err" || fail "simulate $bad gave no range: $err"
done
out=$("$tool" simulate --threads 100000 --json 2>/dev/null) || true
json_ok "$out" || fail "a usage error with --json printed no JSON: $out"
[[ $(field exit_code "$out") == 2 ]] || fail "the JSON error has no exit code: $out"
out=$("$tool" info --root "$root/nowhere" --json 2>/dev/null) || true
json_ok "$out" || fail "a failure with --json printed no JSON: $out"
grep -q '"error"' <<<"$out" || fail "a failure with --json printed no error: $out"
"$tool" simulate --help | grep -q -- "--frames" || fail "simulate --help"
"$tool" info -h | grep -q -- "--root" || fail "info -h"
"$tool" --version | grep -q "^mccache [0-9]" || fail "--version"
"$tool" --version | grep -q "^shared tier: \(built in\|not built\)" || fail "--version: shared tier"
list=$("$tool" info --trace list) || fail "--trace list"
for category in MC_MediaMap KXLIB.MediaMapImpl MC_Stuff DiskCache; do
  grep -q "^  $category " <<<"$list" || fail "--trace list does not list $category: $list"
done
echo "mccache: all checks passed"
