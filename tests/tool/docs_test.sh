#!/usr/bin/env bash
# mccache's manual page and bash completion against the tool's own help: each names every
# command `mccache --help` lists and every option each command's --help lists (so that
# neither drifts from the tool); the tool's guide has a row for every command and names the
# environment variables the help names; the completion offers folders for --root and files for
# --prefs; the page renders without a warning (groff -ww, and man -l when man is there).
set -euo pipefail
tool=$1 page=$2
completion=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
guide=${4:-} # docs/tool.md, when given
work=$(mktemp -d "${TMPDIR:-/tmp}/mccache-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# What the help lists: the commands, and each command's options (its option lines, "-h,
# --help" both, and those named in its usage line).
commands=$("$tool" --help | awk '/^Commands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[[ -n $commands ]] || fail "no commands in mccache --help"
options_of() {
  local help
  help=$("$tool" "$1" --help)
  {
    sed -nE 's/^  (-[a-z]), (--[a-z][a-z0-9-]*).*/\1\n\2/p; t; s/^  (--[a-z][a-z0-9-]*).*/\1/p' <<<"$help"
    sed -n 's/^usage://p' <<<"$help" | grep -oE -- '\[--[a-z][a-z0-9-]*' | tr -d '['
  } | sort -u
}
# The general usage names the options of no command: --version.
general_options=$("$tool" --help | grep -oE -- "'mccache --[a-z-]+'" | grep -oE -- '--[a-z-]+')
[[ $general_options == --version ]] || fail "the general usage names: $general_options"

# 1. The manual page: every command as a heading of its own, every option.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
has() { grep -qE -- "(^|[^a-z0-9-])$1([^a-z0-9-]|$)" <<<"$text"; }
for command in $commands; do
  grep -qx "\.B $command" "$page" || fail "the manual page has no entry for the command $command"
  for option in $(options_of "$command"); do
    has "$option" || fail "the manual page does not name $command's option $option"
  done
done
for option in $general_options; do
  has "$option" || fail "the manual page does not name $option"
done

# 2. The completion, run as bash runs it: the words so far in COMP_WORDS, the replies in
#    COMPREPLY.
complete_words() { # complete_words WORD...: the replies for the last word, one a line
  (
    cd "$work"
    # shellcheck disable=SC1090
    source "$completion"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _mccache 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}"
  )
}
replies=$(complete_words mccache "")
for command in $commands; do
  grep -qx -- "$command" <<<"$replies" || fail "the completion does not offer the command $command"
done
for command in $commands; do
  replies=$(complete_words mccache "$command" -)
  for option in $(options_of "$command"); do
    grep -qx -- "$option" <<<"$replies" ||
      fail "the completion does not offer $command's option $option"
  done
  # After a common option and its value, the same.
  replies=$(complete_words mccache --root /tmp "$command" --limit-mb 5 -)
  for option in $(options_of "$command"); do
    grep -qx -- "$option" <<<"$replies" ||
      fail "after --root and --limit-mb, the completion does not offer $command's option $option"
  done
done
replies=$(complete_words mccache -)
for option in $general_options --trace --root; do
  grep -qx -- "$option" <<<"$replies" || fail "before a command the completion offers no $option"
done
# After --trace CATEGORY:LEVEL (three words to bash, which splits at ':'), the same.
grep -qx info <<<"$(complete_words mccache --trace DiskCache : 5 "")" ||
  fail "after --trace DiskCache:5 the completion offers no command"
grep -qx -- --root <<<"$(complete_words mccache --trace DiskCache : 5 info --ro)" ||
  fail "after --trace DiskCache:5 info the completion offers no option"
# Values: folders for --root (in both spellings), files for --prefs and --shared-file.
mkdir "$work/cache-dir"
touch "$work/farm.ini"
[[ $(complete_words mccache info --root "") == cache-dir ]] ||
  fail "--root does not complete folders: $(complete_words mccache info --root "")"
[[ $(complete_words mccache info --root = "") == cache-dir ]] ||
  fail "--root= does not complete folders: $(complete_words mccache info --root = "")"
for option in --prefs --shared-file; do
  grep -qx farm.ini <<<"$(complete_words mccache info "$option" "")" ||
    fail "$option does not complete files"
done
grep -qx DiskCache: <<<"$(complete_words mccache info --trace D)" ||
  fail "--trace does not complete its categories"

# 3. The tool's guide (docs/tool.md): a row of its table for every command, and every
#    environment variable a command's help names.
if [[ -n $guide ]]; then
  for command in $commands; do
    grep -q "^| \`$command\` |" "$guide" || fail "$guide has no row for the command $command"
  done
  for variable in $(for command in $commands; do "$tool" "$command" --help; done |
    grep -oE 'MCCACHE_[A-Z]+' | sort -u); do
    grep -q "$variable" "$guide" || fail "$guide does not name $variable"
  done
fi

# 4. The page renders without a warning.
if command -v groff >/dev/null; then
  groff -man -ww -z "$page" 2>"$work/warnings" || fail "groff failed: $(cat "$work/warnings")"
  [[ ! -s $work/warnings ]] || fail "groff warns: $(cat "$work/warnings")"
else
  echo "groff not found: the rendering is not checked"
fi
if command -v man >/dev/null; then
  MANWIDTH=80 man --warnings=w -l "$page" >"$work/rendered" 2>"$work/warnings" ||
    fail "man -l failed: $(cat "$work/warnings")"
  [[ ! -s $work/warnings ]] || fail "man -l warns: $(cat "$work/warnings")"
  grep -q "mccache" "$work/rendered" || fail "man -l rendered nothing"
fi
echo "mccache docs: all checks passed"
