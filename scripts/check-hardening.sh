#!/usr/bin/env bash
# Reads back from ELF programs and shared objects the hardening that
# cmake/Hardening.cmake compiles in, and fails when one lacks it:
#   pie     a program is a position-independent executable (DYN, PIE flag)
#   relro   a GNU_RELRO segment
#   now     BIND_NOW: every relocation resolved at start, so RELRO is full
#   stack   the stack protector is called (__stack_chk_fail)
#   fortify checked variants are called (__memcpy_chk, ...), unless the
#           object calls no C library function that has one
#   cet     on x86-64: the IBT and SHSTK markings (-fcf-protection). The
#           linker keeps them only when every object linked has them, the C
#           library's start files included, and Debian 12's lack them: so
#           they are required only when this machine's compiler marks a
#           program built with -fcf-protection, and otherwise only reported
# Stack clash protection leaves nothing that can be read back; the build
# flags are its only evidence.
#
# Usage: check-hardening.sh PATH...
#   Each PATH is a file or a folder; folders are searched for ELF files.
#   A named file that is not ELF is an error. Prints one line per object,
#   "ok" or "FAILED" with what it lacks, and exits 1 when any lacks
#   something (2 when there was nothing to check).
set -uo pipefail
export LC_ALL=C

if ! command -v readelf >/dev/null; then
  echo "check-hardening: readelf is missing (binutils)"
  exit 2
fi

# The C library's functions that have a checked variant (the names of its
# __NAME_chk symbols, without the affixes), as hardening-check reads them.
libc=$(gcc -print-file-name=libc.so.6 2>/dev/null)
[ -f "$libc" ] || libc=$(ldconfig -p 2>/dev/null | awk '/libc\.so\.6 .*x86-64|libc\.so\.6 \(/ { print $NF; exit }')
if [ ! -f "$libc" ]; then
  echo "check-hardening: cannot find the C library to list its checked functions"
  exit 2
fi
fortifiable=$(readelf --dyn-syms -W "$libc" | awk '$7 != "UND" { sub(/@.*/, "", $8); print $8 }' |
  sed -n 's/^__\(.*\)_chk$/\1/p' | sort -u)

# Whether a program built here with -fcf-protection carries the markings.
cet_required=0
probe=$(mktemp -d)
if printf 'int main(void) { return 0; }\n' >"$probe/p.c" &&
  gcc -fcf-protection -o "$probe/p" "$probe/p.c" 2>/dev/null &&
  readelf -nW "$probe/p" | grep -q 'x86 feature: .*IBT.*SHSTK'; then
  cet_required=1
fi
rm -rf "$probe"

is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }

failed=0
checked=0
check() {
  local file=$1 header program dynamic symbols notes lacks=() have=()
  header=$(readelf -hlW "$file" 2>/dev/null) || {
    echo "FAILED $file: readelf cannot read it"
    failed=1
    return
  }
  dynamic=$(readelf -dW "$file" 2>/dev/null)
  # Undefined dynamic symbols: what the object calls in other objects.
  symbols=$(readelf --dyn-syms -W "$file" 2>/dev/null |
    awk '$7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u)
  program=0
  grep -q '^  INTERP ' <<<"$header" && program=1
  if grep -q 'Type: *EXEC' <<<"$header"; then
    lacks+=(pie)
  elif [ "$program" = 1 ]; then
    if grep -q 'FLAGS_1.*PIE' <<<"$dynamic"; then have+=(pie); else lacks+=(pie); fi
  fi
  if grep -q '^  GNU_RELRO ' <<<"$header"; then have+=(relro); else lacks+=(relro); fi
  if grep -qE '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' <<<"$dynamic"; then
    have+=(now)
  else
    lacks+=(now)
  fi
  if grep -qxE '__stack_chk_fail|__stack_chk_guard' <<<"$symbols"; then
    have+=(stack)
  else
    lacks+=(stack)
  fi
  local checkedCalls plainCalls
  checkedCalls=$(grep -cE '^__.+_chk$' <<<"$symbols")
  plainCalls=$(comm -12 <(printf '%s\n' "$symbols") <(printf '%s\n' "$fortifiable") | grep -c .)
  if [ "$checkedCalls" -gt 0 ]; then
    have+=("fortify($checkedCalls checked, $plainCalls plain)")
  elif [ "$plainCalls" -gt 0 ]; then
    lacks+=("fortify(0 checked, $plainCalls plain)")
  else
    have+=("fortify(nothing to check)")
  fi
  if grep -q 'Machine: *Advanced Micro Devices X86-64' <<<"$(readelf -hW "$file")"; then
    notes=$(readelf -nW "$file" 2>/dev/null)
    if grep -q 'x86 feature: .*IBT' <<<"$notes" && grep -q 'x86 feature: .*SHSTK' <<<"$notes"; then
      have+=(cet)
    elif [ "$cet_required" = 1 ]; then
      lacks+=(cet)
    else
      have+=("cet(not marked: nor is a program of this toolchain)")
    fi
  fi
  checked=$((checked + 1))
  if [ "${#lacks[@]}" -gt 0 ]; then
    echo "FAILED $file: lacks ${lacks[*]} (has ${have[*]:-nothing})"
    failed=1
  else
    echo "ok     $file: ${have[*]}"
  fi
}

for path in "$@"; do
  if [ -d "$path" ]; then
    while IFS= read -r -d '' file; do
      is_elf "$file" && check "$file"
    done < <(find "$path" -type f -print0 | sort -z)
  elif is_elf "$path"; then
    check "$path"
  else
    echo "FAILED $path: not an ELF file"
    failed=1
  fi
done
if [ "$checked" = 0 ] && [ "$failed" = 0 ]; then
  echo "check-hardening: no ELF file in $*"
  exit 2
fi
exit "$failed"
