#!/usr/bin/env bash
# mccache's settings and reports: `config` says where every setting came from (default,
# --prefs file, environment, option); the environment variables; a settings file's unknown
# keys are warned of with the key meant; no shared default root when there is no home; the
# common options before the command; JSON made by the library (warnings as an array,
# --version --json); the progress line on a terminal only.
set -euo pipefail
tool=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/mccache-settings.XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 not found: skipped"; exit 0; }
# jq-like: `get JSON EXPR` prints a Python expression of the parsed document `d`.
get() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
# Runs the tool with a clean environment of our own variables.
run() { env -u MCCACHE_ROOT -u MCCACHE_PREFS -u MCCACHE_SHARED -u XDG_CACHE_HOME "$@"; }

root=$work/root
mkdir "$root"
printf '[Additional Disk Cache Controls]\nProclivity Multiplier 2 = 2.5\nShared Cache Timeout (ms) = 120\n' \
  >"$work/farm.ini"

# 1. Where each setting came from. Each case: the environment, the arguments, then the
#    setting and the value and source (and origin) config must give it.
check_source() { # check_source SETTING VALUE SOURCE ORIGIN -- ENV... -- ARGS...
  local setting=$1 value=$2 source=$3 origin=$4
  shift 4
  local envs=() args=()
  [[ $1 == -- ]] && shift
  while (($#)) && [[ $1 != -- ]]; do envs+=("$1"); shift; done
  shift
  args=("$@")
  local out
  out=$(run "${envs[@]}" "$tool" config --json "${args[@]}" 2>"$work/err") ||
    fail "config ${args[*]} (${envs[*]}): $(cat "$work/err")"
  local got
  got=$(get "$out" "'|'.join(str(d['settings']['$setting'][k]) for k in ('value','source','origin'))")
  [[ $got == "$value|$source|$origin" ]] ||
    fail "config ${args[*]} (${envs[*]}): $setting is '$got', wanted '$value|$source|$origin'"
}
home=$work/home
mkdir "$home"
check_source root "$home/.cache/mccache" default HOME -- HOME="$home" --
check_source root "$work/xdg/mccache" default XDG_CACHE_HOME -- HOME="$home" XDG_CACHE_HOME="$work/xdg" --
check_source root "$root" environment MCCACHE_ROOT -- HOME="$home" MCCACHE_ROOT="$root" --
check_source root "$work/given" option --root -- MCCACHE_ROOT="$root" -- --root "$work/given"
check_source root "$work/given" option --root -- MCCACHE_ROOT="$root" -- --root="$work/given"
check_source prefs None default "" -- HOME="$home" --
check_source prefs "$work/farm.ini" environment MCCACHE_PREFS -- MCCACHE_PREFS="$work/farm.ini" --
check_source prefs "$work/farm.ini" option --prefs -- MCCACHE_PREFS=/nonexistent -- --prefs "$work/farm.ini"
check_source limit-mb 2048 default "" -- HOME="$home" --
check_source limit-mb 7 option --limit-mb -- HOME="$home" -- --limit-mb 7
check_source "Proclivity Multiplier 2" 1.0 default "" -- HOME="$home" --
check_source "Proclivity Multiplier 2" 2.5 prefs "$work/farm.ini" -- HOME="$home" -- --prefs "$work/farm.ini"
check_source "Shared Cache Timeout (ms)" 120 prefs "$work/farm.ini" -- MCCACHE_PREFS="$work/farm.ini" --
check_source "Shared Cache Timeout (ms)" 50 default "" -- HOME="$home" --
check_source "Shared Cache Server" None default "" -- HOME="$home" --
# A password never shows.
check_source "Shared Cache Server" 'redis://:***@h:1/0' environment MCCACHE_SHARED -- \
  MCCACHE_SHARED=redis://:pw@h:1 --
check_source "Shared Cache Server" 'redis://h:2/0' option --shared -- \
  MCCACHE_SHARED=redis://:pw@h:1 -- --shared redis://h:2
check_source "Shared Cache Read Only" 1 option --shared-read-only -- HOME="$home" -- --shared-read-only
check_source trace "['DiskCache:5']" option --trace -- HOME="$home" -- --trace DiskCache:5
# The same in text: a table of setting, value and where it came from.
run HOME="$home" MCCACHE_ROOT="$root" "$tool" config --limit-mb 9 >"$work/out"
grep -q "^root  *$root  *environment (MCCACHE_ROOT)$" "$work/out" || fail "config text: $(cat "$work/out")"
grep -q "^limit-mb  *9  *option (--limit-mb)$" "$work/out" || fail "config text: $(cat "$work/out")"
# config makes nothing: the root need not exist, and is not made.
run MCCACHE_ROOT="$work/not-yet" "$tool" config >/dev/null || fail "config of a missing root"
[[ ! -e $work/not-yet ]] || fail "config made the root"

# 2. The environment variables reach the commands: MCCACHE_ROOT is where info looks,
#    MCCACHE_PREFS is read (a value the cache refuses names it); set but empty, MCCACHE_ROOT
#    is refused rather than taken for the default root (a purge would empty the user's cache).
run MCCACHE_ROOT="$root" "$tool" info --json >"$work/out" || fail "info with MCCACHE_ROOT"
[[ $(get "$(cat "$work/out")" "d['folder'].startswith('$root/')") == True ]] ||
  fail "info did not look in MCCACHE_ROOT: $(cat "$work/out")"
printf '[Additional Disk Cache Controls]\nProclivity Multiplier 2 = lots\n' >"$work/bad.ini"
code=0
run MCCACHE_ROOT="$root" MCCACHE_PREFS="$work/bad.ini" "$tool" info 2>"$work/err" >/dev/null || code=$?
((code == 1)) && grep -q "bad.ini.*Proclivity Multiplier 2" "$work/err" ||
  fail "MCCACHE_PREFS was not read ($code): $(cat "$work/err")"
mkdir -p "$home/.cache/mccache"
touch "$home/.cache/mccache/keep"
code=0
run HOME="$home" MCCACHE_ROOT= "$tool" purge 2>"$work/err" >/dev/null || code=$?
((code == 2)) && grep -q "MCCACHE_ROOT is set but empty" "$work/err" ||
  fail "an empty MCCACHE_ROOT ($code): $(cat "$work/err")"
[[ -e $home/.cache/mccache/keep ]] || fail "an empty MCCACHE_ROOT purged the default root"

# 3. A key of the cache's section it does not read: warned of by name, with the key meant,
#    on stderr and in the JSON report's warnings; a section name near the cache's too; the
#    host's own sections are left alone.
printf '[Additional Disk Cache Controls]\nMinimum Volume Free Space (GB) = 1\nshared cache timeout (ms) = 9\nColour = red\n[Additional Disk Cache Control]\nx = 1\n[Playback]\nLoop = 1\n' \
  >"$work/typos.ini"
out=$(run "$tool" info --root "$root" --prefs "$work/typos.ini" --json 2>"$work/err") ||
  fail "info with unknown keys: $(cat "$work/err")"
for said in "key \"Minimum Volume Free Space (GB)\", which is ignored; did you mean \"Minimum Volume Free Space (Gigabytes)\"?" \
  "key \"shared cache timeout (ms)\", which is ignored; did you mean \"Shared Cache Timeout (ms)\"?" \
  "key \"Colour\", which is ignored; 'mccache config' lists the keys it reads" \
  "section \[Additional Disk Cache Control\]; did you mean \[Additional Disk Cache Controls\]?"; do
  grep -q "^mccache: warning: the settings file .*$said" "$work/err" ||
    fail "not warned: $said: $(cat "$work/err")"
done
[[ $(grep -c warning "$work/err") == 4 ]] || fail "warned of more than the four: $(cat "$work/err")"
[[ $(get "$out" "len(d['warnings'])") == 4 ]] || fail "the JSON report's warnings: $out"
[[ $(get "$out" "all('ignored' in w or 'section' in w for w in d['warnings'])") == True ]] ||
  fail "the JSON report's warnings: $out"
run "$tool" info --root "$root" --prefs "$work/farm.ini" 2>"$work/err" >/dev/null
[[ ! -s $work/err ]] || fail "a file of known keys was warned of: $(cat "$work/err")"

# 4. With no HOME (nor XDG_CACHE_HOME), no folder in /tmp shared by every user: the home
#    folder the password database gives, or a clear refusal when there is none.
nohome() { env -u HOME -u XDG_CACHE_HOME -u MCCACHE_ROOT "$@"; }
out=$(nohome "$tool" config --json) || fail "config without HOME"
value=$(get "$out" "d['settings']['root']['value']")
[[ $value != /tmp* ]] || fail "without HOME the default root is in /tmp: $value"
if [[ $value == None ]]; then
  get "$out" "d['settings']['root']['origin']" | grep -q "give a root with --root" ||
    fail "no root, and no reason: $out"
else
  [[ $value == "$(getent passwd "$(id -u)" | cut -d: -f6)/.cache/mccache" ]] ||
    fail "without HOME the root is not in the home folder: $value"
fi
if (( EUID == 0 )) && command -v setpriv >/dev/null; then
  # nobody's home folder does not exist: refused, and nothing is made anywhere.
  code=0
  nohome setpriv --reuid 65534 --regid 65534 --clear-groups "$tool" simulate --requests 1 \
    --no-progress 2>"$work/err" >/dev/null || code=$?
  ((code == 1)) && grep -q "no default disk cache root.*--root DIR or MCCACHE_ROOT" "$work/err" ||
    fail "simulate as a user with no home ($code): $(cat "$work/err")"
fi

# A relative XDG_CACHE_HOME or HOME is no base for the default root (it would be a folder
# under wherever the tool runs, which simulate makes): a relative XDG_CACHE_HOME gives way to
# HOME, a relative HOME to the password database.
passwd_home=$(getent passwd "$(id -u)" | cut -d: -f6)
mkdir "$work/cwd"
cases=("XDG_CACHE_HOME=rel HOME=$home|$home/.cache/mccache"
  "XDG_CACHE_HOME=./rel HOME=$home|$home/.cache/mccache")
[[ -d $passwd_home && $passwd_home != / ]] && cases+=("HOME=relhome|$passwd_home/.cache/mccache")
for case in "${cases[@]}"; do
  vars=${case%|*} want=${case#*|}
  # shellcheck disable=SC2086 # the case's variables are words
  out=$(cd "$work/cwd" && env -u HOME -u XDG_CACHE_HOME -u MCCACHE_ROOT $vars "$tool" config --json) ||
    fail "config with $vars"
  [[ $(get "$out" "d['settings']['root']['value']") == "$want" ]] ||
    fail "with $vars the default root is not $want: $out"
done
(cd "$work/cwd" && env -u HOME -u MCCACHE_ROOT XDG_CACHE_HOME=rel HOME="$home" "$tool" simulate \
  --requests 1 --frames 1 --frame-kb 1 --no-progress >/dev/null) || fail "simulate, relative XDG_CACHE_HOME"
[[ -z $(ls -A "$work/cwd") ]] || fail "a relative XDG_CACHE_HOME made a folder where the tool ran"

# As root with another user's home (sudo keeping the user's HOME), the default root is not
# made there: the user could no longer write the folders root made in their home. Nothing is
# made; a root given on purpose is used.
if ((EUID == 0)); then
  user_home=$work/user-home
  mkdir "$user_home"
  chown 65534:65534 "$user_home"
  code=0
  run HOME="$user_home" "$tool" simulate --requests 1 --frames 1 --frame-kb 1 --no-progress \
    2>"$work/err" >/dev/null || code=$?
  ((code == 1)) && grep -q "belongs to another user.*--root DIR or MCCACHE_ROOT" "$work/err" ||
    fail "simulate as root in another user's home ($code): $(cat "$work/err")"
  [[ -z $(ls -A "$user_home") ]] || fail "root made folders in another user's home: $(ls -lA "$user_home")"
  run HOME="$user_home" "$tool" info --create 2>/dev/null >/dev/null && fail "info --create as root in another user's home"
  [[ -z $(ls -A "$user_home") ]] || fail "info --create made folders in another user's home"
  # The user's cache folder made already: root writes no folder of its own in it either.
  mkdir -p "$user_home/.cache/mccache"
  chown -R 65534:65534 "$user_home/.cache"
  run HOME="$user_home" "$tool" simulate --requests 1 --frames 1 --frame-kb 1 --no-progress \
    2>/dev/null >/dev/null && fail "simulate as root in another user's cache folder"
  [[ -z $(ls -A "$user_home/.cache/mccache") ]] || fail "root wrote in another user's cache folder"
  run HOME="$user_home" "$tool" simulate --root "$root" --requests 1 --frames 1 --frame-kb 1 \
    --no-progress >/dev/null || fail "simulate as root with a --root"
fi

# 5. The common options before the command work as they do after it.
a=$(run "$tool" --trace list) || fail "mccache --trace list"
b=$(run "$tool" info --trace list) || fail "mccache info --trace list"
[[ $a == "$b" ]] && grep -q "^  DiskCache " <<<"$a" || fail "--trace list before the command: $a"
out=$(run "$tool" --root "$root" --json info) || fail "options before info"
[[ $(get "$out" "d['folder'].startswith('$root/')") == True ]] || fail "--root before info: $out"
out=$(run HOME="$home" "$tool" --limit-mb 11 config --json --machine N2) || fail "options both sides"
[[ $(get "$out" "d['settings']['limit-mb']['value'], d['settings']['machine']['value']") == "(11, 'N2')" ]] ||
  fail "options before and after config: $out"
err=$(run "$tool" --frames 3 simulate 2>&1 >/dev/null) && fail "--frames before the command was taken"
grep -q "unknown option '--frames' for mccache; it is an option of simulate" <<<"$err" ||
  fail "a command's own option before it: $err"
# An option before the command that takes the command for its value: the error says so,
# rather than that there is no command.
for args in "--root info" "--root info --json" "--prefs simulate" "--machine config"; do
  # shellcheck disable=SC2086 # the arguments are words
  err=$(run "$tool" $args 2>&1 >/dev/null) && fail "mccache $args was taken"
  word=$(cut -d' ' -f2 <<<"$args") option=$(cut -d' ' -f1 <<<"$args")
  grep -q "'$word' was taken as the value of $option" <<<"$err" ||
    fail "mccache $args: the command taken for a value is not said: $err"
done
err=$(run "$tool" --prefs simulate --frames 3 2>&1 >/dev/null) && fail "--prefs simulate --frames 3 was taken"
grep -q "'simulate' was taken as the value of --prefs" <<<"$err" ||
  fail "--prefs simulate --frames 3: the command taken for a value is not said: $err"
run "$tool" --help | grep -q "^  config " || fail "mccache --help lists no config"
run "$tool" -h simulate | grep -q -- "--frames" || fail "mccache -h simulate"
# "help COMMAND" as well: that command's help; an unknown one is a mistake, not the general text.
[[ $(run "$tool" help simulate) == "$(run "$tool" simulate --help)" ]] || fail "mccache help simulate"
code=0
run "$tool" help simulat >/dev/null 2>"$work/err" || code=$?
((code == 2)) && grep -q "unknown command 'simulat'" "$work/err" ||
  fail "mccache help simulat ($code): $(cat "$work/err")"

# 6. JSON made by the library: --version --json, an error with a control character and a
#    quote in it, bytes that are not UTF-8.
out=$(run "$tool" --version --json) || fail "--version --json"
[[ $(get "$out" "d['name'], type(d['version']).__name__, type(d['shared_tier']).__name__") == \
  "('mccache', 'str', 'bool')" ]] || fail "--version --json: $out"
weird=$work/$'tab\there "quoted" \\ back'
out=$(run "$tool" info --root "$weird" --json 2>/dev/null) && fail "a missing root was taken"
[[ $(get "$out" "d['error']") == *"$weird"* ]] || fail "the error does not carry the path: $out"
odd=$work/$(printf 'caf\xe9')
mkdir "$odd"
out=$(run "$tool" info --root "$odd" --json 2>/dev/null) || true
[[ $(get "$out" "'\ufffd' in d['error']") == True ]] || fail "bytes not UTF-8: $out"

# 7. Progress: on a terminal, the share done and the time left; on a pipe, nothing.
on_terminal() { # on_terminal OUTFILE ARGS...: stderr on a pseudo-terminal, kept in OUTFILE
  local out=$1
  shift
  python3 - "$out" "$@" <<'PY'
import fcntl, os, pty, struct, subprocess, sys, termios
master, slave = pty.openpty()
# A terminal of 80 columns, as most are.
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
p = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=slave)
os.close(slave)
data = b""
while True:
    try:
        chunk = os.read(master, 65536)
    except OSError:
        break
    if not chunk:
        break
    data += chunk
open(sys.argv[1], "wb").write(data)
sys.exit(p.wait())
PY
}
# Every request renders for at least 5 ms on two threads: the run lasts 750 ms at least, and
# the line is redrawn during it.
sim=(simulate --root "$root" --frames 40 --frame-kb 16 --threads 2 --requests 300 --render-ms 5
     --no-cache)
on_terminal "$work/tty" "$tool" "${sim[@]}" || fail "simulate on a terminal"
grep -aq "300/300 100%" "$work/tty" || fail "no share done on the terminal: $(cat -v "$work/tty")"
grep -aqE "/300 [0-9]+%, about [0-9]+ (s|min [0-9]+ s) left" "$work/tty" ||
  fail "no time left on the terminal: $(cat -v "$work/tty")"
# Each redraw fits the terminal's 80 columns with one to spare: a line that reaches the last
# column wraps, and "\r" then redraws only its second row, one line more on screen each time.
fits() { # fits FILE: every line drawn after a carriage return is at most 79 columns
  python3 - "$1" <<'PY'
import sys
parts = open(sys.argv[1], "rb").read().split(b"\r")[1:]
long = [p.split(b"\n")[0] for p in parts if len(p.split(b"\n")[0]) > 79]
if long:
    print(repr(long[0]), len(long[0]))
sys.exit(1 if long else 0)
PY
}
fits "$work/tty" || fail "simulate's progress line is wider than the terminal"
run "$tool" "${sim[@]}" 2>"$work/pipe" >/dev/null || fail "simulate on a pipe"
! grep -q $'\r' "$work/pipe" || fail "a progress line on a pipe: $(cat -v "$work/pipe")"
slow="$work/slow/Nerad/Ostrafex/1/Disk Cache - Slow.noindex"
mkdir -p "$slow"
(cd "$slow" && mkdir d{1..400} && touch d{1..400}/f)
on_terminal "$work/tty" "$tool" purge --root "$work/slow" --machine Slow || fail "purge on a terminal"
grep -aqE "purging \[#+\] 100%" "$work/tty" || fail "no share done by purge: $(cat -v "$work/tty")"
fits "$work/tty" || fail "purge's progress line is wider than the terminal"
mkdir -p "$slow/d1" && touch "$slow/d1/f"
run "$tool" purge --root "$work/slow" --machine Slow 2>"$work/pipe" >/dev/null || fail "purge on a pipe"
! grep -q $'\r' "$work/pipe" || fail "purge's progress on a pipe: $(cat -v "$work/pipe")"

echo "mccache settings: all checks passed"
