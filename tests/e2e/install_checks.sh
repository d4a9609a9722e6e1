# shellcheck shell=bash
# What the desktop install road (desktop_install_road.sh) checks of the
# product as an administrator meets it: what `apt install` brings and starts,
# the hardening of the installed programs, the helper's journal and its
# unit's exposure. Sourced; uses the road's ct, ct_apt, fail, await, SOURCE,
# WORK, CT_DIR and TEST_CLIENT.

# The units that run and the sockets that listen, one a line, sorted.
running_units() {
  ct systemctl list-units --no-legend --plain --state=active --type=service,socket |
    awk '{ print $1 }' | LC_ALL=C sort
}
listening_sockets() {
  ct ss -Hltun | awk '{ print $1, $5 }' | LC_ALL=C sort -u
}

# Before the installation: apt's plan for the package with apt's defaults
# and without Recommends (a simulation changes nothing), and what runs.
package_plan() {
  local deb=$1 mode
  for mode in defaults no-recommends; do
    local args=(install -s)
    [ "$mode" = no-recommends ] && args+=(--no-install-recommends)
    ct_apt "${args[@]}" "$deb" >"$WORK/apt-plan-$mode.log" 2>&1 ||
      fail "apt cannot plan the installation ($mode): $(tail -n 20 "$WORK/apt-plan-$mode.log")"
    # New packages only ("Inst name [old version] ..." is an upgrade).
    awk '$1 == "Inst" && $3 !~ /^\[/ { print $2 }' "$WORK/apt-plan-$mode.log" | LC_ALL=C sort \
      >"$WORK/apt-plan-$mode.txt"
  done
  running_units >"$WORK/units-before-install.txt"
  listening_sockets >"$WORK/sockets-before-install.txt"
}

# After `apt install` with apt's defaults: it installed what it planned,
# which is no desktop toolkit and no smart-card or L2TP daemon, and started
# nothing: no unit runs and no socket listens that did not before.
package_footprint() {
  local deb=$1 log=$2 brought
  brought=$(sed -n 's/.*\b\([0-9][0-9]*\) newly installed.*/\1/p' "$log")
  local planned without
  planned=$(grep -c . "$WORK/apt-plan-defaults.txt")
  without=$(grep -c . "$WORK/apt-plan-no-recommends.txt")
  # The package itself is one of them.
  [ "$brought" = "$planned" ] || fail "apt installed $brought packages, it planned $planned"
  local unwanted
  unwanted=$(grep -E '^(libgtk-4|pcscd$|xl2tpd$|strongswan|modemmanager$|network-manager-.*-gnome$)' \
    "$WORK/apt-plan-defaults.txt")
  [ -z "$unwanted" ] || fail "apt's defaults bring $(tr '\n' ' ' <<<"$unwanted")"
  local started opened
  started=$(comm -13 "$WORK/units-before-install.txt" <(running_units))
  [ -z "$started" ] || fail "the installation started: $(tr '\n' ' ' <<<"$started")"
  opened=$(comm -13 "$WORK/sockets-before-install.txt" <(listening_sockets))
  [ -z "$opened" ] || fail "after the installation these listen: $(tr '\n' ' ' <<<"$opened")"
  echo "   $(basename "$deb"): $(stat -c %s "$deb") bytes, installed size" \
    "$(dpkg-deb -f "$deb" Installed-Size) KiB; apt brings $brought packages" \
    "($without without Recommends) and starts nothing"
}

# The installed programs carry Debian's hardening (scripts/check-hardening.sh).
installed_hardening() {
  local path out
  for path in "$@"; do
    out=$(bash "$SOURCE/scripts/check-hardening.sh" "$CT_DIR$path" 2>&1) ||
      fail "installed programs lack hardening:
$out"
    sed "s|$CT_DIR||; s|^|   |" <<<"$out"
  done
}

# The helper's journal as `journalctl -u varnel-helper -o json` gives it:
# every line of the helper under the unit's name, none with a control
# character or its escape, a refused peer at warning, OpenVPN's state
# reports (progress) at info, and the rest of the management dialogue at
# debug: in these sessions nothing failed, so none of it is above debug. A
# peer is refused first: alice's own program that is not the client. The
# helper it started waits for a client (none comes) and is stopped
# afterwards.
journal_check() {
  local refused
  refused=$(ct setpriv --reuid=alice --regid=alice --init-groups env -i PATH=/usr/bin:/bin \
    timeout 20 "$TEST_CLIENT" request operation=CurrentConnectionState 2>&1)
  grep -q '^reply ' <<<"$refused" && fail "the helper answered a program that is not the client"
  await 20 "the refusal in the journal" journal_has "not admitted"
  ct systemctl stop varnel-helper.service 2>/dev/null || fail "the helper could not be stopped"
  ct journalctl -u varnel-helper.service -o json --no-pager -q >"$WORK/helper-journal.json" ||
    fail "journalctl could not read the helper's journal"
  /usr/bin/python3 - "$WORK/helper-journal.json" <<'PY' || fail "the helper's journal (above)"
import json, sys

lines = []
for text in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(text)
    # systemd's own lines about the unit come from PID 1.
    if entry.get("_TRANSPORT") in ("stdout", "syslog"):
        lines.append(entry)
faults = []
counts = {}
echoed = states = 0
refusals = []
raised = []
for e in lines:
    message, priority = e.get("MESSAGE"), int(e.get("PRIORITY", "-1"))
    counts[priority] = counts.get(priority, 0) + 1
    if not isinstance(message, str):
        faults.append(f"a line with control characters (bytes {message[:40]})")
        continue
    if "\\r" in message or "\r" in message:
        faults.append(f"a carriage return in: {message!r}")
    if e.get("SYSLOG_IDENTIFIER") != "varnel-helper":
        faults.append(f"identifier {e.get('SYSLOG_IDENTIFIER')!r}: {message}")
    if "refused a connection" in message:
        refusals.append((priority, message))
    if message.startswith("Read: >STATE:"):
        states += 1
        if priority != 6:
            faults.append(f"a state report at priority {priority}: {message}")
    elif message.startswith("Read: ") or message.startswith("Writing: "):
        echoed += message.startswith("Read: >LOG:")
        # What OpenVPN says is debug, except a line that reports a failure
        # (a refused or unreachable server, a fatal error), which the helper
        # raises to warning or error; what the helper writes is always debug.
        if priority == 7:
            pass
        elif priority in (3, 4) and message.startswith("Read: "):
            raised.append((priority, message))
        else:
            faults.append(f"management dialogue at priority {priority}: {message}")
    elif priority == 7:
        faults.append(f"a line of the helper's own at debug: {message}")
if not any(p == 4 and "not admitted" in m for p, m in refusals):
    faults.append(f"no refused peer at warning: {refusals}")
if states == 0:
    faults.append("no state report (progress) at info")
# Failures are few against the traffic: the journal is not flooded at warning.
if len(raised) > max(10, echoed // 10):
    faults.append(f"{len(raised)} of OpenVPN's {echoed} lines above debug, first: {raised[0][1]}")
total = len(lines)
above = total - counts.get(7, 0)
print(f"   journal: {total} lines of the helper, by priority {dict(sorted(counts.items()))}; "
      f"OpenVPN's echoed log {echoed} ({100 * echoed / max(total, 1):.0f} % of all lines, "
      f"{len(raised)} raised as failures); {above} lines above debug; {states} state reports at info")
for f in faults[:20]:
    print("   " + f)
sys.exit(1 if faults else 0)
PY
}
journal_has() { ct journalctl -u varnel-helper.service --no-pager -q -o cat | grep -qF -- "$1"; }

# `systemd-analyze security` of the helper's service: exposed no more than
# 3.8, the level its unit has had since it was hardened.
unit_exposure() {
  local out level
  out=$(ct systemd-analyze security --no-pager varnel-helper.service 2>&1)
  level=$(sed -n 's/.*Overall exposure level for varnel-helper.service: \([0-9.]*\).*/\1/p' <<<"$out")
  [ -n "$level" ] || fail "systemd-analyze security said: $(tail -n 5 <<<"$out")"
  awk -v l="$level" 'BEGIN { exit !(l <= 3.8) }' ||
    fail "the helper's unit is exposed at $level (3.8 at most):
$out"
  echo "   systemd-analyze security varnel-helper.service: $level"
}
