#!/usr/bin/env bash
# mccache end to end on a temporary root: two simulations (the second reads frames back
# from disk and renders fewer), info, scan, purge (the folder is empty afterwards), JSON
# that parses, and bad arguments that exit non-zero with a message.
set -euo pipefail
tool=$1
root=$(mktemp -d "${TMPDIR:-/tmp}/mccache-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

field() { # field NAME JSON: a number from flat JSON output
  sed -n "s/.*\"$1\":\([0-9.e+-]*\).*/\1/p" <<<"$2"
}
json_ok() {
  if command -v python3 >/dev/null; then python3 -c 'import json,sys; json.load(sys.stdin)' <<<"$1"
  else [[ $1 == \{*\} ]]; fi
}

run=(--root "$root" --frames 60 --frame-kb 64 --threads 3 --requests 600 --memory-mb 1
     --render-ms 3 --no-progress --json)
cold=$("$tool" simulate "${run[@]}") || fail "cold simulate"
json_ok "$cold" || fail "cold run JSON: $cold"
warm=$("$tool" simulate "${run[@]}") || fail "warm simulate"
json_ok "$warm" || fail "warm run JSON: $warm"
echo "cold: $cold"
echo "warm: $warm"
(( $(field files_written "$cold") > 0 )) || fail "the cold run wrote no files"
(( $(field files_adopted "$warm") > 0 )) || fail "the warm run adopted nothing"
(( $(field hits_from_disk "$warm") > 0 )) || fail "the warm run read nothing back"
(( $(field renders "$warm") < $(field renders "$cold") )) || fail "the warm run rendered as much"

info=$("$tool" info --root "$root" --json) || fail "info"
json_ok "$info" || fail "info JSON: $info"
(( $(field size_bytes "$info") > 0 )) || fail "info shows an empty cache: $info"
"$tool" info --root "$root" | grep -q "disk cache folder" || fail "info text"

scan=$("$tool" scan --root "$root" --json) || fail "scan"
json_ok "$scan" || fail "scan JSON: $scan"
grep -q '"Frame"' <<<"$scan" || fail "scan found no frames: $scan"

purge=$("$tool" purge --root "$root" --json) || fail "purge"
json_ok "$purge" || fail "purge JSON: $purge"
left=$(find "$root" -type f | wc -l)
(( left == 0 )) || fail "purge left $left files"

# Bad input: usage errors exit 2, a bad root or settings file exits 1; each says why.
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
expect 2 info --all-versions
expect 1 info --root "$root/missing/deeper" --prefs /nonexistent.ini
printf 'x' >"$root/plain-file"
expect 1 info --root "$root/plain-file"
"$tool" simulate --help | grep -q -- "--frames" || fail "simulate --help"
echo "mccache: all checks passed"
