# bash completion for mccache: its commands, each command's options, and their values
# (folders for --root, files for --prefs, --shared-file, --timeline and --report-json).
# Installed as share/bash-completion/completions/mccache; to try it by hand:
#   source tools/mccache/mccache-completion.bash
# tests/tool/docs_test.sh checks that it names every command and option of the tool's help.

_mccache_commands="simulate info scan purge stats config"
# The options every command takes; before the command, also --version.
_mccache_common="--root --create --limit-mb --machine --prefs --version-text --app-version
  --trace --json --help -h"
_mccache_options_simulate="--frames --frame-kb --threads --requests --memory-mb --render-ms
  --budget --no-cache --seed --timeline --report-json --no-progress --shared --shared-file
  --shared-read-only"
_mccache_options_info="--shared --shared-file"
_mccache_options_scan=""
_mccache_options_purge="--all-versions"
_mccache_options_stats="--zero --prometheus"
_mccache_options_config="--shared --shared-file --shared-read-only"

# Fills COMPREPLY with the values the option $1 takes that start with $2; returns 1 when
# the option takes no value.
_mccache_values() {
  local option=$1 cur=$2
  case $option in
  --root)
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    ;;
  --prefs | --shared-file | --timeline | --report-json)
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    ;;
  --trace)
    mapfile -t COMPREPLY < <(compgen -W "list MC_MediaMap: KXLIB.MediaMapImpl: MC_Stuff:
      DiskCache:" -- "$cur")
    compopt -o nospace 2>/dev/null
    ;;
  --budget)
    mapfile -t COMPREPLY < <(compgen -W "free-up manager" -- "$cur")
    ;;
  --frames | --frame-kb | --threads | --requests | --memory-mb | --render-ms | --seed | \
    --shared | --limit-mb | --machine | --version-text | --app-version)
    COMPREPLY=() # a number, an address or a name: nothing to offer
    ;;
  *)
    return 1
    ;;
  esac
  return 0
}

_mccache() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=''
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  # --option=value: bash splits at '=' (COMP_WORDBREAKS), the option is two words back.
  if [[ $cur == = ]]; then
    _mccache_values "$prev" "" && return 0
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    _mccache_values "${COMP_WORDS[COMP_CWORD - 2]}" "$cur" && return 0
  elif [[ $prev == --trace ]]; then
    # "CATEGORY:LEVEL": bash splits at ':' too, so a word after the colon is a level.
    _mccache_values "$prev" "$cur" && return 0
  elif [[ $prev == -* ]]; then
    _mccache_values "$prev" "$cur" && return 0
  fi
  # The command: the first word that is neither an option nor an option's value (nor a part
  # of one: bash splits --option=value at '=' and --trace CATEGORY:LEVEL at ':').
  local i word command='' skip=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if ((skip)); then
      skip=0
    elif [[ $word == -* ]]; then
      case $word in
      --root | --prefs | --limit-mb | --machine | --version-text | --app-version | --trace) skip=1 ;;
      esac
    elif [[ $word != [=:] ]] && [[ ${COMP_WORDS[i - 1]} != [=:] ]]; then
      command=$word
      break
    fi
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$_mccache_common --version" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$_mccache_commands" -- "$cur")
    fi
    return 0
  fi
  local own="_mccache_options_$command"
  [[ $command =~ ^[a-z]+$ ]] && [[ -n ${!own+x} ]] || return 0
  mapfile -t COMPREPLY < <(compgen -W "${!own} $_mccache_common" -- "$cur")
  return 0
}

complete -F _mccache mccache
