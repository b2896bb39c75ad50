#!/usr/bin/env bash
# The install test: what a host developer does with an installed MC.
#  0. The code blocks of the guides (the README's example and the embedding guide, each
#     given with --guide) are excerpts of the example (cpp blocks of main.cpp, cmake blocks
#     of its CMakeLists.txt): the guides show code that this test builds.
#  1. `cmake --install` the build into a fresh temporary prefix; the layout is checked and
#     no private header (nor the host's test controls) may be there.
#  2. Every installed header compiles as <MC/...> with only the prefix's include folder on
#     the include path (a public header that includes a header left out of the install
#     fails here); the API reference (Doxyfile) reads exactly these headers.
#  3. examples/embed is configured with CMAKE_PREFIX_PATH=<prefix> (find_package(MC CONFIG)),
#     built and run; it must exit 0, and its log shows no routine purge figures unless
#     verbose.
#  4. When pkg-config is present, the same program is built from `pkg-config --cflags
#     --libs mc` and run; neither mc.pc nor the CMake package puts the host layer's folder
#     on the include path (its Time.h, Files.h, ... would shadow a host's own), and the
#     deprecated 0.1 form `#include <MC.h>` still builds from mc.pc.
#  5. With --tool 1, the installed bin/mccache starts from the prefix (it finds the
#     prefix's libraries through its relative run path) and runs a small workload; its
#     manual page and bash completion are installed.
#  6. The `uninstall` target removes what the install put down: no file of ours, and none
#     of our folders, is left under the prefix.
# Sanitizer builds pass their flags in --cxx-flags/--link-flags: a program linked against
# sanitized libraries needs the same runtime.
set -euo pipefail

cmake_exe=cmake build='' example='' guides=() cxx=c++ generator=Ninja config=Release
cxx_flags='' link_flags='' tool=0 doxyfile=''
while (($#)); do
  case $1 in
  --cmake) cmake_exe=$2 ;;
  --build) build=$2 ;;
  --example) example=$2 ;;
  --guide) guides+=("$2") ;;
  --cxx) cxx=$2 ;;
  --generator) generator=$2 ;;
  --config) config=$2 ;;
  --cxx-flags) cxx_flags=$2 ;;
  --link-flags) link_flags=$2 ;;
  --tool) tool=$2 ;;
  --doxyfile) doxyfile=$2 ;;
  *) echo "install_test: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ -z $build || -z $example || ${#guides[@]} == 0 ]]; then
  echo "install_test: --build, --example and --guide are required" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mc-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}
# Runs a step quietly; its output is shown when it fails.
step() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@" >"$work/step.log" 2>&1; then
    cat "$work/step.log" >&2
    fail "$name"
  fi
}

# 0. The guides' snippets, line by line (indentation aside; "// ..." marks a cut).
echo "== the guides' code blocks are excerpts of examples/embed"
strip() { sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "$@"; }
strip "$example/main.cpp" >"$work/cpp.lines"
strip "$example/CMakeLists.txt" >"$work/cmake.lines"
for guide in "${guides[@]}"; do
  [[ -f $guide ]] || fail "no guide $guide"
  blocks=$(grep -c '^```\(cpp\|cmake\)$' "$guide" || true)
  ((blocks > 0)) || fail "$guide has no cpp or cmake code block"
  missing=$(
    awk '/^```(cpp|cmake)$/ { lang = substr($0, 4); next }
         /^```/ { lang = ""; next }
         lang != "" { print lang "\t" $0 }' "$guide" |
      while IFS=$'\t' read -r lang line; do
        line=$(strip <<<"$line")
        [[ -z $line || $line == "// ..." ]] && continue
        grep -qxF -- "$line" "$work/$lang.lines" || echo "  $lang: $line"
      done
  )
  [[ -z $missing ]] || fail "lines of $guide that are not in the example:"$'\n'"$missing"
done

# 1. Install and check the layout.
step "install into a temporary prefix" "$cmake_exe" --install "$build" --prefix "$prefix" \
  ${config:+--config "$config"}
config_file=$(find "$prefix" -path '*/cmake/MC/MCConfig.cmake' | head -n 1)
[[ -n $config_file ]] || fail "no lib/cmake/MC/MCConfig.cmake under the prefix"
libdir=$(cd "$(dirname "$config_file")/../.." && pwd)
for f in include/MC/MC.h include/MC/host/Files.h; do
  [[ -f $prefix/$f ]] || fail "$f is not installed"
done
for f in "$libdir"/libMC.so "$libdir"/libMCHost.so "$libdir"/pkgconfig/mc.pc \
  "$libdir"/cmake/MC/MCConfigVersion.cmake; do
  [[ -e $f ]] || fail "${f#"$prefix"/} is not installed"
done
private=$(find "$prefix/include" -name '*Private.h' -o -name HostState.h \
  -o -name HostTestControls.h -o -name MC_ModuleLock.h -o -name MC_ProcessState.h \
  -o -name MC_DiskThroughput.h)
[[ -z $private ]] || fail "private headers installed: $private"
stray=$(find "$prefix/include" -mindepth 1 -not -path "$prefix/include/MC" \
  -not -path "$prefix/include/MC/*")
[[ -z $stray ]] || fail "installed outside include/MC: $stray"

# 2. Every installed header, against the prefix only, in the form a host writes.
headers=("$prefix"/include/MC/*.h "$prefix"/include/MC/host/*.h)
for h in "${headers[@]}"; do
  printf '#include <%s>\n' "${h#"$prefix"/include/}"
done >"$work/all_headers.cpp"
step "all ${#headers[@]} installed headers compile" "$cxx" -std=c++17 -fsyntax-only \
  -I"$prefix/include" "$work/all_headers.cpp"
# The API reference documents the installed headers, no more and no fewer.
if [[ -n $doxyfile ]]; then
  echo "== the API reference reads the installed headers"
  documented=$(grep -oE '[A-Za-z_]+\.h\b' "$doxyfile" | sort -u)
  installed=$(for h in "${headers[@]}"; do basename "$h"; done | sort -u)
  [[ $documented == "$installed" ]] ||
    fail "Doxyfile's INPUT and the installed headers differ:"$'\n'"$(diff <(echo "$documented") \
      <(echo "$installed"))"
fi

# 3. The embedding example through find_package(MC CONFIG).
step "configure examples/embed against the prefix" "$cmake_exe" -S "$example" -B "$work/embed" \
  -G "$generator" -DCMAKE_BUILD_TYPE="$config" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_PACKAGE_NO_PACKAGE_REGISTRY=ON \
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
found_dir=$(sed -n 's/^MC_DIR:PATH=//p' "$work/embed/CMakeCache.txt")
[[ $found_dir == "$prefix"/* ]] || fail "find_package(MC) found $found_dir, not the prefix"
! grep -q 'include/MC/host' "$found_dir"/MCTargets.cmake ||
  fail "the CMake package puts include/MC/host on the include path"
step "build examples/embed" "$cmake_exe" --build "$work/embed"
echo "== run mc_embed"
"$work/embed/mc_embed" >"$work/embed.out" || fail "mc_embed exited with $?"
# Its host log shows what a host acts on; the routine figures of each memory purge only when
# the log is verbose.
! grep -q PURGE_STATS "$work/embed.out" || fail "mc_embed logs the purge figures by default"
MC_EMBED_LOG=verbose "$work/embed/mc_embed" | grep -q "^log: 0 \[MC\] PURGE_STATS: " ||
  fail "mc_embed with MC_EMBED_LOG=verbose logs no purge figures"

# 5. The installed tool, run from the prefix with no library path set.
if [[ $tool == 1 ]]; then
  mccache=$prefix/bin/mccache
  [[ -x $mccache ]] || fail "bin/mccache is not installed"
  echo "== run the installed bin/mccache"
  mkdir "$work/tool-root"
  env -u LD_LIBRARY_PATH "$mccache" --version >/dev/null || fail "bin/mccache --version"
  env -u LD_LIBRARY_PATH "$mccache" simulate --root "$work/tool-root" --frames 20 --frame-kb 16 \
    --threads 2 --requests 100 --no-progress >"$work/step.log" 2>&1 ||
    { cat "$work/step.log" >&2; fail "bin/mccache simulate"; }
  env -u LD_LIBRARY_PATH "$mccache" info --root "$work/tool-root" >/dev/null ||
    fail "bin/mccache info"
  # Its manual page and bash completion, where man and bash-completion look for them.
  page=$(find "$prefix/share/man/man1" -name 'mccache.1*' 2>/dev/null | head -n 1)
  [[ -n $page ]] || fail "share/man/man1/mccache.1 is not installed"
  if command -v man >/dev/null; then
    MANWIDTH=80 man -l "$page" | grep -q "mccache" || fail "man -l $page rendered nothing"
  fi
  [[ -f $prefix/share/bash-completion/completions/mccache ]] ||
    fail "share/bash-completion/completions/mccache is not installed"
fi

# 4. The same program from mc.pc.
if command -v pkg-config >/dev/null; then
  pc_flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs mc) ||
    fail "pkg-config --cflags --libs mc"
  pc_cflags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags mc)
  echo "== pkg-config --cflags --libs mc: $pc_flags"
  # shellcheck disable=SC2086 # the flags are words
  step "build mc_embed from mc.pc" "$cxx" -std=c++17 $cxx_flags "$example/main.cpp" \
    -o "$work/mc_embed_pc" $pc_flags $link_flags -Wl,-rpath,"$libdir"
  echo "== run mc_embed built from mc.pc"
  "$work/mc_embed_pc" >/dev/null || fail "mc_embed built from mc.pc exited with $?"
  # A host's own Time.h, Files.h, ... are not shadowed: the host layer is only <MC/host/...>.
  for h in "$prefix"/include/MC/host/*.h; do
    printf '#if __has_include(<%s>)\n#error "%s is on the include path"\n#endif\n' \
      "$(basename "$h")" "$(basename "$h")"
  done >"$work/no_collision.cpp"
  # shellcheck disable=SC2086
  step "mc.pc leaves the host layer's names free" "$cxx" -std=c++17 -fsyntax-only \
    $pc_cflags "$work/no_collision.cpp"
  printf '#include <MC.h>\nint main() { MC_Birth(true); MC_Death(); }\n' >"$work/old_form.cpp"
  # shellcheck disable=SC2086
  step "the deprecated #include <MC.h> still builds from mc.pc" "$cxx" -std=c++17 \
    -fsyntax-only $pc_cflags "$work/old_form.cpp"
else
  echo "== pkg-config not found: mc.pc not checked"
fi

# 6. Uninstall: nothing of ours is left under the prefix.
step "uninstall" "$cmake_exe" --build "$build" --target uninstall ${config:+--config "$config"}
left=$(find "$prefix" -mindepth 1 -not -type d)
[[ -z $left ]] || fail "files left after uninstall:"$'\n'"$left"
left=$(find "$prefix" -type d \( -name MC -o -path '*/MC/*' \))
[[ -z $left ]] || fail "folders of ours left after uninstall:"$'\n'"$left"
echo "install test passed"
