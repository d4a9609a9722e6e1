# shellcheck shell=bash
# What the GUI road tests (gui_main_road.sh, gui_fault_roads.sh,
# gui_endless_mirror.sh, desktop_install_road.sh) share: skipping, waiting,
# failing with what there is to see, screenshots, the client's log, a display
# with a window manager, and the dialer's menu (sourced, not run).
#
# Needs, set before its functions run: BUILD_DIR (the build folder), WORK
# (the test's own folder), SHOTS (where the screenshots go), LOG (the
# client's log; may be empty before the client has one) and, for the menu,
# an open_menu function of the script's. A script may define fail_details to
# print more of what it sees when a step fails, and may define its own shot
# after sourcing (one whose screen is elsewhere). Sets: XVFB_PID, WM_PID and
# DISPLAY (start_desktop).

# shellcheck disable=SC2154  # BUILD_DIR, WORK, SHOTS and LOG come from the script

skip() {
  echo "SKIPPED: $*"
  exit 77
}
# Skips unless every tool named is on the PATH.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "missing $tool"
  done
}
# Skips unless the programs of a run (client, helper, account service,
# launcher) are built in BUILD_DIR.
need_programs() {
  local program
  for program in "src/apps/VarnelVPN Client" src/apps/VarnelHelper \
    tools/account-service/varnel-account-service tools/launcher/varnel-launcher; do
    [ -x "$BUILD_DIR/$program" ] || skip "not built: $program"
  done
}
# Ends the processes given (TERM) and waits for them; empty ones are passed over.
stop_pids() {
  local pid
  for pid in "$@"; do [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null; done
  for pid in "$@"; do [ -z "$pid" ] || wait "$pid" 2>/dev/null; done
}

# Pictures the whole screen as the next step: shot NAME.
step=0
shot() {
  step=$((step + 1))
  local file
  file=$(printf '%s/%02d-%s.png' "$SHOTS" "$step" "$1")
  import -window root "$file"
  echo "[${SECONDS}s] screenshot $file"
}
# Fails the test: the reason, a screenshot, the script's own details
# (fail_details), the tail of the client's log and of the run command.
fail() {
  echo "FAILED: $*" >&2
  shot "failure" 2>/dev/null
  if declare -F fail_details >/dev/null; then fail_details >&2; fi
  if [ -n "${LOG:-}" ] && [ -f "$LOG" ]; then
    echo "--- client log (tail)" >&2
    tail -n 40 "$LOG" >&2
  fi
  if [ -f "$WORK/run.log" ]; then
    echo "--- run command" >&2
    tail -n 20 "$WORK/run.log" >&2
  fi
  exit 1
}
# Waits (polling, 0.1 s) until a command succeeds; the timeout is a safety
# net: await SECONDS WHAT COMMAND...
await() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "timed out after $seconds s waiting for $what"
    sleep 0.1
  done
}

log_has() { grep -qF -- "$1" "$LOG"; }
# The log line count, to look only at what comes after it.
log_mark() { if [ -f "$LOG" ]; then wc -l <"$LOG"; else echo 0; fi; }
# grep reads to the end (no -q): under pipefail, a grep that stopped at the
# match would fail the pipeline whenever the writer was still writing.
log_has_after() { tail -n +"$(($1 + 1))" "$LOG" 2>/dev/null | grep -F -- "$2" >/dev/null; }

# The X ids of the shown windows whose title matches $1.
visible() { xdotool search --onlyvisible --name "$1"; }
# The window $1 looks the same twice, a quarter second apart, but for at
# most $2 pixels (a blinking text cursor is not a change: on a busy machine
# the two pictures can fall in opposite halves of every blink). The count
# goes to $WORK/settle.log.
pictures_settled() {
  import -window "$1" "$WORK/settle-a.png" && sleep 0.25 &&
    import -window "$1" "$WORK/settle-b.png" || return 1
  compare -metric AE "$WORK/settle-a.png" "$WORK/settle-b.png" null: >"$WORK/settle.log" 2>&1
  awk -v most="$2" '{ exit !($1 + 0 <= most) }' "$WORK/settle.log"
}

# A display of our own, from X number $1 up, $2 x $3 pixels, with a window
# manager as a desktop has. The window manager keeps its log and session in
# the XDG cache folder: the test's own, not the host user's.
start_desktop() {
  local number=$1
  while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
    number=$((number + 1))
  done
  Xvfb ":$number" -screen 0 "$2x$3x24" -nolisten tcp -noreset >"$WORK/xvfb.log" 2>&1 &
  # shellcheck disable=SC2034  # read by the scripts that source this file
  XVFB_PID=$!
  export DISPLAY=":$number"
  await 10 "the virtual display" xdotool getdisplaygeometry
  XDG_CACHE_HOME="$WORK/openbox-cache" openbox >"$WORK/openbox.log" 2>&1 &
  # shellcheck disable=SC2034  # read by the scripts that source this file
  WM_PID=$!
  await 10 "the window manager" wmctrl -m
}

# The dialer's menu (open_menu, the script's, opens it); its items are
# chosen by keyboard: Connect/Disconnect, Active Account, Preferences,
# About, Quit. menu_item N chooses the one N below the first.
menu_item() {
  open_menu
  local i
  for ((i = 0; i < $1; i++)); do xdotool key Down; done
  xdotool key Return
}
# Active Account > the Nth account (1-based) of the submenu; with a second
# argument, a screenshot of that name before it is chosen.
choose_account() {
  open_menu
  xdotool key Down Down Right
  local i
  for ((i = 1; i < $1; i++)); do xdotool key Down; done
  [ -z "${2:-}" ] || shot "$2"
  xdotool key Return
  sleep 0.3
}
