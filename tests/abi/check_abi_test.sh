#!/usr/bin/env bash
# The ABI check's verdicts (scripts/check-abi --compare, on its abidw's output), on a small
# library built in several forms against the first as the reference: unchanged, with a
# function added, or without a test control (exported for this tree's tests, declared in a
# header that is not installed), with a flag or a public type added, or a private enum
# renumbered, it passes; with a public class grown by a member (what abidiff calls only "an
# ABI change"), a public function removed, or a flag (a constant a host passes as an int)
# given a new value it fails; the grown class with a new soname passes. Built as the check
# builds the libraries (-fno-eliminate-unused-debug-types).
#   check_abi_test.sh SCRIPT CXX
set -euo pipefail
script=$1 cxx=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/mc-check-abi-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/include" "$work/private"
cat >"$work/private/controls.h" <<'H'
#pragma once
#include "thing.h"
namespace host_test {
struct Fault { int code; };
#ifdef RENUMBER_PRIVATE
enum class Stage { kFirst = 5, kLast = 9 };
#else
enum class Stage { kFirst, kLast };
#endif
#ifndef NO_CONTROL
API void SetFault(Fault const& f);
#endif
} // namespace host_test
H
cat >"$work/include/thing.h" <<'H'
#pragma once
#define API __attribute__((visibility("default")))
struct API Thing {
  Thing();
  int Get() const;
  int a;
#ifdef GROW
  long b;
#endif
};
// Flags a host passes as an int: no exported function's type names them.
enum : int {
  MC_Flag_Read = 0x01,
#ifdef RENUMBER
  MC_Flag_Wait = 0x80,
#else
  MC_Flag_Wait = 0x20,
#endif
#ifdef ADD_FLAG
  MC_Flag_Later = 0x40,
#endif
};
#ifdef ADD_TYPE
enum Kind : int { Kind_One = 1 };
#endif
API void Fill(Thing& t);
#ifdef ADD
API void Added();
#endif
#ifndef REMOVE
API void Removable();
#endif
H
cat >"$work/thing.cpp" <<'C'
#include "controls.h"
#ifndef NO_CONTROL
void host_test::SetFault(host_test::Fault const&) {}
#endif
Thing::Thing() : a(1) {}
int Thing::Get() const { return a; }
void Fill(Thing& t) { t.a = (t.a & MC_Flag_Wait) ? 2 : int(host_test::Stage::kLast); }
#ifdef ADD
void Added() {}
#endif
#ifndef REMOVE
void Removable() {}
#endif
C
# Builds NAME with the definition DEFINE (may be empty) and the soname SONAME, and its ABI.
build() {
  local name=$1 define=$2 soname=$3
  "$cxx" -std=c++17 -g -fno-eliminate-unused-debug-types -O2 -fPIC -shared -fvisibility=hidden ${define:+"-D$define"} \
    -I"$work/include" -I"$work/private" -Wl,-soname,"$soname" "$work/thing.cpp" \
    -o "$work/$name.so"
  "$script" --abidw "$work/$name.so" "$work/include" "$work/$name.abi"
}
build reference "" libthing.so.0.1
failures=0
# name | definition | soname | expected exit status | words the verdict has
while IFS='|' read -r name define soname expected words; do
  build "$name" "$define" "$soname"
  status=0
  "$script" --compare "$work/reference.abi" "$work/$name.abi" >"$work/out" 2>&1 || status=$?
  if [[ $status != "$expected" ]] || ! grep -qF "$words" "$work/out"; then
    echo "FAILED: $name: exit $status (expected $expected, with '$words'):"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok: $name: exit $status"
  fi
done <<'CASES'
unchanged||libthing.so.0.1|0|no ABI change
function added|ADD|libthing.so.0.1|0|additions only
test control removed|NO_CONTROL|libthing.so.0.1|0|no ABI change
flag added|ADD_FLAG|libthing.so.0.1|0|no ABI change
type added|ADD_TYPE|libthing.so.0.1|0|no ABI change
private enum renumbered|RENUMBER_PRIVATE|libthing.so.0.1|0|no ABI change
flag renumbered|RENUMBER|libthing.so.0.1|1|FAILED: libthing.so.0.1 breaks the ABI
class grown|GROW|libthing.so.0.1|1|FAILED: libthing.so.0.1 breaks the ABI
function removed|REMOVE|libthing.so.0.1|1|FAILED: libthing.so.0.1 breaks the ABI
class grown, new soname|GROW|libthing.so.0.2|0|libthing.so.0.1 -> libthing.so.0.2: a new soname
CASES
((failures == 0))
