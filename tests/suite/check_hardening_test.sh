#!/usr/bin/env bash
# scripts/check-hardening.sh on two builds of one program: the tree's (it
# passes) and one built with every protection turned off (it fails, naming
# each lack), then on something that is not ELF (an error).
# Usage: check_hardening_test.sh <hardened program> <bare program>
set -uo pipefail
check=$(dirname "$0")/../../scripts/check-hardening.sh
hardened=$1 bare=$2
fail=0

out=$(bash "$check" "$hardened" 2>&1) || { echo "the hardened build fails: $out"; fail=1; }
grep -q "^ok .*pie relro now stack fortify([1-9]" <<<"$out" || { echo "unexpected: $out"; fail=1; }

out=$(bash "$check" "$bare" 2>&1) && { echo "the bare build passes: $out"; fail=1; }
for lack in pie relro now stack 'fortify(0 checked'; do
  grep -q "^FAILED .*lacks .*$lack" <<<"$out" || { echo "'$lack' not named: $out"; fail=1; }
done

# Both at once: one failure fails the whole check.
bash "$check" "$hardened" "$bare" >/dev/null 2>&1 && { echo "a mixed list passes"; fail=1; }
out=$(bash "$check" "$0" 2>&1) && { echo "a shell script passes: $out"; fail=1; }

[ "$fail" = 0 ] && echo "check-hardening: the hardened probe passes, the bare one fails on each lack"
exit "$fail"
