#!/usr/bin/env bash
# The desktop shell's window flow on a virtual X display with a window
# manager:
#   A. with a stub server and a probe page: the splash shows first, then the
#      main window maps maximized and the splash is gone; restored, it fits
#      the screen with its frame; F5 and Ctrl+R do
#      not reach the page, the context menu is suppressed outside text
#      fields, the page bridge works (but not for a framed page of another
#      origin), and closing main stops the server;
#   B. with the real server: a staged build is swapped in, its page shows
#      after the first load with the token was redirected
#      (a screenshot is saved), and a kill -9 of the shell takes the server
#      with it;
#   C. closing the splash while the server is still starting ends the shell
#      with status 0 and stops the server;
#   D. a SIGTERM that comes while the shell still builds its windows (its
#      server is started first) ends it the same way;
#   E. a second shell on the same data folder starts no server, brings the
#      first one's window to the front and ends; a shell on another folder
#      starts as usual; a shell whose server refuses its held folder ends
#      with the server's status and says why;
#   F. links that ask for a new window reach the system's opener (a stub
#      xdg-open on PATH): an outside address as it is, a file of the
#      server's API as a local copy fetched with the window's cookie.
# Fails when the X tools are missing (scripts/bootstrap installs them). Every
# wait has a limit.
#
# Usage: gui_test.sh SHELL STUB CORE PAGE SCREENSHOT
set -u

shell_bin=$1
stub_bin=$2
core_bin=$3
page=$4
screenshot=$5

for tool in Xvfb openbox dbus-daemon xdotool xprop xwininfo wmctrl import cmp; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: $tool is missing (scripts/bootstrap installs it)"
    exit 1
  fi
done

# Runs a command that dies with this script, even when the script is
# killed outright. Only for background jobs ("guard cmd &"): it replaces
# the job's own shell, so $! is the command's pid.
guard() {
  if command -v setpriv >/dev/null 2>&1; then
    exec setpriv --pdeathsig KILL "$@"
  fi
  exec "$@"
}
# Focuses a window; bounded, since --sync waits for the window manager.
focus() {
  timeout 5 xdotool windowactivate --sync "$1" >/dev/null 2>&1 || timeout 5 xdotool windowfocus --sync "$1"
}

work=$(mktemp -d /tmp/halvora-gui.XXXXXX)
declare -a pids=()
shell_pid=""
cleanup() {
  if [ -n "$shell_pid" ]; then kill -9 "$shell_pid" 2>/dev/null; fi
  # Servers started by a shell of this test, found by their records.
  for rec in "$work"/*.record; do
    [ -f "$rec" ] || continue
    p=$(sed -n 's/^pid=//p' "$rec")
    if [ -n "$p" ]; then kill -9 "$p" 2>/dev/null; fi
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*"
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $log (last lines)"
    tail -n 40 "$log"
  done
  exit 1
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds.
# Each limit guards against a hang: the seconds a quiet machine needs, three
# times over, so that a machine whose every core is busy still passes.
wait_for() {
  local limit=$(($1 * 3))
  shift
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -lt "$end" ]; do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  "$@" >/dev/null 2>&1
}

# Mapped client windows titled Halvora, one "id width height" line each.
halvora_windows() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Halvora$' 2>/dev/null); do
    local geo
    geo=$(xdotool getwindowgeometry "$id" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
    [ -n "$geo" ] && echo "$id $geo"
  done
}
splash_id() { halvora_windows | awk '$2 == 400 && $3 == 176 { print $1; exit }'; }
main_id() { halvora_windows | awk '$2 >= 1000 { print $1; exit }'; }
has_splash() { [ -n "$(splash_id)" ]; }
has_main() { [ -n "$(main_id)" ]; }
# The main window is found and the window manager has maximized it; right
# after mapping it may still be resizing, so callers wait for this.
main_maximized() {
  local id
  id=$(main_id)
  [ -n "$id" ] || return 1
  local state
  state=$(xprop -id "$id" _NET_WM_STATE 2>/dev/null)
  case "$state" in *_NET_WM_STATE_MAXIMIZED_VERT*) ;; *) return 1 ;; esac
  case "$state" in *_NET_WM_STATE_MAXIMIZED_HORZ*) ;; *) return 1 ;; esac
}
no_splash() { [ -z "$(splash_id)" ]; }
reported() { grep -qxF -- "$2" "$1" 2>/dev/null; }
dead() {
  # Gone, or a zombie nobody has reaped yet.
  [ ! -e "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}
exited() { ! kill -0 "$1" 2>/dev/null; }

# The display and its window manager.
# A display server that ends before it names its display (a busy machine,
# another server taking the same display at that moment) is started again,
# up to three times; its own words are in xvfb.log.
display_named() { test -s "$work/display" || exited "$1"; }
for attempt in 1 2 3; do
  guard Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >>"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  pids+=("$xvfb_pid")
  wait_for 30 display_named "$xvfb_pid"
  if test -s "$work/display"; then break; fi
  kill -9 "$xvfb_pid" 2>/dev/null
done
test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
guard openbox --sm-disable >"$work/openbox.out" 2>&1 &
pids+=($!)
wait_for 15 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"

# A session bus of the test's own, on which a shell owns its data folder.
guard dbus-daemon --session --nofork --address="unix:path=$work/bus" >"$work/dbus.out" 2>&1 &
pids+=($!)
wait_for 15 test -S "$work/bus" || fail "the session bus did not start"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"

export XDG_DATA_HOME="$work/xdg-data" XDG_CACHE_HOME="$work/xdg-cache" XDG_CONFIG_HOME="$work/xdg-config"
export NO_AT_BRIDGE=1
unset PORT GIN_MODE APPDATA ORVANTA_EXE ORVANTA_WORKDIR LOCAL_API_TOKEN

# start_shell NAME ENV...: runs the shell with the entries on top.
start_shell() {
  local name=$1
  shift
  guard env "$@" "$shell_bin" >"$work/$name.log" 2>&1 &
  shell_pid=$!
}

# ---- A: stub server and probe page.
mkdir -p "$work/a"
report="$work/a.report"
start_shell a ORVANTA_EXE="$stub_bin" ORVANTA_WORKDIR="$work/a" STUB_HEALTH=delay:2500 \
  STUB_PAGE="$page" STUB_REPORT="$report" STUB_RECORD="$work/a.record"
wait_for 60 has_splash || fail "A: the splash did not show"
has_main && fail "A: main showed before the server was ready"
wait_for 40 has_main || fail "A: main did not show"
wait_for 15 main_maximized || fail "A: main is not maximized"
# Under load the window list can come back short for a moment (a query
# that fails while the window manager is busy), so the id is waited for.
main=""
found_main() { main=$(main_id); [ -n "$main" ]; }
wait_for 10 found_main || fail "A: main went away"
wait_for 10 no_splash || fail "A: the splash is still shown"
wait_for 10 reported "$report" "bridge-name=Halvora" || fail "A: the bridge did not answer app.name"
wait_for 10 reported "$report" "api=200" || fail "A: the first load did not leave the token cookie"
wait_for 10 grep -q '^bridge-title=refused:command window.set_title not allowed' "$report" ||
  fail "A: window.set_title was not refused"
wait_for 10 grep -q '^frame-bridge=' "$report" || fail "A: the framed page did not report"
grep -q '^frame-bridge=answered' "$report" && fail "A: a page of another origin in a frame used the bridge"
kill -0 "$shell_pid" 2>/dev/null || fail "A: the shell ended"

# Reload keys never reach the page; other keys do.
focus "$main"
sleep 0.3
for k in a F5 ctrl+r ctrl+shift+r shift+F5 ctrl+F5 ctrl+alt+r b; do
  xdotool key --clearmodifiers "$k"
  sleep 0.1
done
wait_for 10 reported "$report" "key=b" || fail "A: typed keys did not reach the page"
reported "$report" "key=a" || fail "A: the key a did not reach the page"
reported "$report" "key=r:ctrl:alt" || fail "A: Ctrl+Alt+R was blocked"
grep -q '^key=f5' "$report" && fail "A: F5 reached the page"
grep -qx 'key=r:ctrl' "$report" && fail "A: Ctrl+R reached the page"
grep -qx 'key=r:ctrl:shift' "$report" && fail "A: Ctrl+Shift+R reached the page"
[ "$(grep -cx load "$report")" = 1 ] || fail "A: the page was loaded more than once"

# The context menu: suppressed over text, left alone in a text field.
eval "$(xdotool getwindowgeometry --shell "$main")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 4)) click 3
wait_for 10 reported "$report" "ctx=text:true" || fail "A: the context menu over text was not suppressed"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT * 3 / 4)) click 3
wait_for 10 reported "$report" "ctx=input:false" || fail "A: the context menu of a text field was suppressed"
sleep 0.3
xdotool key Escape
sleep 0.3

# The page asks through the bridge, then closes main: the program ends.
focus "$main"
xdotool key --clearmodifiers i
wait_for 10 reported "$report" "maximized=true" || fail "A: window.is_maximized did not answer true"

# Restored, main keeps inside the screen with its frame, though it asks for
# more height than the screen has.
not_maximized() { ! main_maximized; }
# The frame of main, from its inner area and the frame's extents: "X Y WIDTH
# HEIGHT".
main_frame() {
  local left right top bottom
  read -r left right top bottom < <(xprop -id "$main" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.*= *//p' | tr -d ',')
  # xwininfo, not xdotool: xdotool counts the frame's offset twice.
  local x y w h
  read -r x y w h < <(xwininfo -id "$main" 2>/dev/null | awk -F: '
    /Absolute upper-left X/ { x = $2 } /Absolute upper-left Y/ { y = $2 }
    /^ *Width/ { w = $2 } /^ *Height/ { h = $2 } END { print x, y, w, h }')
  echo "$((x - ${left:-0})) $((y - ${top:-0})) $((w + ${left:-0} + ${right:-0})) $((h + ${top:-0} + ${bottom:-0}))"
}
main_fits() {
  local fx fy fw fh
  read -r fx fy fw fh < <(main_frame)
  [ "$fx" -ge 0 ] && [ "$fy" -ge 0 ] && [ $((fx + fw)) -le 1280 ] && [ $((fy + fh)) -le 800 ]
}
wmctrl -i -r "$main" -b remove,maximized_vert,maximized_horz
wait_for 10 not_maximized || fail "A: main did not leave the maximized state"
wait_for 10 main_fits || fail "A: restored, main does not fit the 1280x800 screen (frame at $(main_frame))"
server=$(sed -n 's/^pid=//p' "$work/a.record")
xdotool key --clearmodifiers q
wait_for 15 exited "$shell_pid" || fail "A: closing main did not end the shell"
wait "$shell_pid"
status=$?
shell_pid=""
[ "$status" = 0 ] || fail "A: the shell ended with status $status"
wait_for 5 dead "$server" || fail "A: the server outlived the shell"
echo "A: passed"

# ---- B: the real server, swapped in from a staged build.
if [ -n "$core_bin" ] && [ -x "$core_bin" ]; then
  mkdir -p "$work/b/bin" "$work/b/data/updates"
  printf '#!/bin/sh\nexit 3\n' >"$work/b/bin/HalvoraCore"
  chmod 755 "$work/b/bin/HalvoraCore"
  cp "$core_bin" "$work/b/data/updates/pending-HalvoraCore"
  chmod 644 "$work/b/data/updates/pending-HalvoraCore"
  start_shell b ORVANTA_EXE="$work/b/bin/HalvoraCore" ORVANTA_WORKDIR="$work/b/data"
  wait_for 90 has_main || fail "B: main did not show the server's page"
  wait_for 15 main_maximized || fail "B: main is not maximized"
  wait_for 10 no_splash || fail "B: the splash is still shown"
  cmp -s "$core_bin" "$work/b/bin/HalvoraCore" || fail "B: the staged build was not swapped in"
  [ -e "$work/b/data/updates/pending-HalvoraCore" ] && fail "B: the staged file is still there"
  [ -e "$work/b/bin/HalvoraCore.bak" ] && fail "B: a .bak file was left behind"
  grep -q '^\[HalvoraCore\] ' "$work/b.log" || fail "B: the server's standard error was not echoed"
  # The first load carried the token and was redirected; the log shows no query.
  wait_for 10 grep -q '^\[HalvoraCore\] .* GET / 302 ' "$work/b.log" || fail "B: the first load was not redirected with the cookie"
  grep -q 'token=' "$work/b.log" && fail "B: the log shows the token query"
  sleep 2  # let the page settle before the picture
  timeout 30 import -window root "$screenshot" || fail "B: no screenshot"
  echo "B: screenshot $screenshot"

  server=$(ps -o pid=,comm= --ppid "$shell_pid" | awk '$2 == "HalvoraCore" { print $1; exit }')
  [ -n "$server" ] || fail "B: no server process under the shell"
  kill -9 "$shell_pid"
  wait "$shell_pid" 2>/dev/null
  shell_pid=""
  wait_for 5 dead "$server" || fail "B: the server outlived the killed shell"
  echo "B: passed"
else
  fail "B: no HalvoraCore at '$core_bin'"
fi

# ---- C: the splash closed while the server is still starting.
mkdir -p "$work/c"
start_shell c ORVANTA_EXE="$stub_bin" ORVANTA_WORKDIR="$work/c" STUB_HEALTH=none STUB_RECORD="$work/c.record"
wait_for 60 has_splash || fail "C: the splash did not show"
wait_for 10 test -s "$work/c.record" || fail "C: the server did not start"
server=$(sed -n 's/^pid=//p' "$work/c.record")
wmctrl -i -c "$(splash_id)"
wait_for 15 exited "$shell_pid" || fail "C: closing the splash did not end the shell"
wait "$shell_pid"
status=$?
shell_pid=""
[ "$status" = 0 ] || fail "C: the shell ended with status $status"
wait_for 5 dead "$server" || fail "C: the server outlived the shell"
echo "C: passed"

# ---- D: SIGTERM while the windows are being built.
mkdir -p "$work/d"
start_shell d ORVANTA_EXE="$stub_bin" ORVANTA_WORKDIR="$work/d" STUB_HEALTH=none STUB_RECORD="$work/d.record"
wait_for 30 test -s "$work/d.record" || fail "D: the server did not start"
kill -TERM "$shell_pid"
wait_for 30 exited "$shell_pid" || fail "D: SIGTERM did not end the shell"
wait "$shell_pid"
status=$?
server=$(sed -n 's/^pid=//p' "$work/d.record")
shell_pid=""
[ "$status" = 0 ] || fail "D: the shell ended with status $status"
wait_for 5 dead "$server" || fail "D: the server outlived the shell"
echo "D: passed"

# ---- E: one shell per data folder.
mkdir -p "$work/e" "$work/e-other"
start_shell e ORVANTA_EXE="$stub_bin" ORVANTA_WORKDIR="$work/e" STUB_RECORD="$work/e.record"
first_pid=$shell_pid
wait_for 60 has_main || fail "E: main did not show"
wait_for 15 main_maximized || fail "E: main is not maximized"
wait_for 10 found_main || fail "E: main went away"
active_is() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
not_active() { ! active_is "$1"; }
xdotool windowminimize "$main"
wait_for 10 not_active "$main" || fail "E: main kept the focus when minimized"
guard env ORVANTA_EXE="$stub_bin" ORVANTA_WORKDIR="$work/e/." STUB_RECORD="$work/e-second.record" \
  "$shell_bin" >"$work/e-second.log" 2>&1 &
second_pid=$!
wait_for 20 exited "$second_pid" || fail "E: the second shell on the same folder did not end"
wait "$second_pid"
status=$?
[ "$status" = 0 ] || fail "E: the second shell ended with status $status"
[ -e "$work/e-second.record" ] && fail "E: the second shell started a server"
grep -q 'already runs on the data folder' "$work/e-second.log" || fail "E: the second shell did not say why it ended"
wait_for 10 active_is "$main" || fail "E: the first shell's main window was not brought to the front"
# Another folder is another shell.
start_shell e-other ORVANTA_EXE="$stub_bin" ORVANTA_WORKDIR="$work/e-other" STUB_RECORD="$work/e-other.record"
wait_for 30 test -s "$work/e-other.record" || fail "E: a shell on another folder did not start its server"
kill -0 "$shell_pid" 2>/dev/null || fail "E: the shell on another folder ended"
for p in "$shell_pid" "$first_pid"; do
  kill -TERM "$p"
  wait_for 30 exited "$p" || fail "E: SIGTERM did not end a shell"
  wait "$p"
done
shell_pid=""
# Without a session bus to find the first shell, the server's refusal of a
# held folder (status 75) ends the shell with that status and its reason.
mkdir -p "$work/e-held"
start_shell e-held DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" ORVANTA_EXE="$stub_bin" \
  ORVANTA_WORKDIR="$work/e-held" STUB_HEALTH=exit:75 STUB_RECORD="$work/e-held.record"
wait_for 60 exited "$shell_pid" || fail "E: a shell whose server refused the folder did not end"
wait "$shell_pid"
status=$?
shell_pid=""
[ "$status" = 75 ] || fail "E: a shell whose server refused the folder ended with status $status"
grep -q 'Halvora already runs on this data folder' "$work/e-held.log" || fail "E: the refused shell did not say why"
echo "E: passed"

# ---- F: new-window links go to the opener.
mkdir -p "$work/f" "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened"\nif [ -f "$1" ]; then cat "$1" >"%s/opened-file"; fi\n' \
  "$work" "$work" >"$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"
start_shell f PATH="$work/bin:$PATH" ORVANTA_EXE="$stub_bin" ORVANTA_WORKDIR="$work/f" STUB_PAGE="$page" \
  STUB_RECORD="$work/f.record"
wait_for 60 has_main || fail "F: main did not show"
wait_for 15 main_maximized || fail "F: main is not maximized"
wait_for 10 found_main || fail "F: main went away"
sleep 0.5  # the page paints its links after the window maps
eval "$(xdotool getwindowgeometry --shell "$main")"
focus "$main"
xdotool mousemove $((X + 100)) $((Y + 30)) click 1
wait_for 20 grep -qxF 'http://example.test/outside?q=1&r=2' "$work/opened" ||
  fail "F: the outside link did not reach the opener ($(cat "$work/opened" 2>/dev/null))"
xdotool mousemove $((X + 100)) $((Y + 110)) click 1
opened_copy() { grep -qx "$work/xdg-cache/com.korvel.desktop/opened/[^/]*/附件.txt" "$work/opened"; }
wait_for 30 opened_copy || fail "F: the server's file did not reach the opener as a local copy ($(cat "$work/opened" 2>/dev/null))"
wait_for 10 grep -qxF 'the file f1' "$work/opened-file" || fail "F: the local copy does not hold the server's file"
[ "$(wc -l <"$work/opened")" = 2 ] || fail "F: the opener was called other than twice: $(cat "$work/opened")"
kill -0 "$shell_pid" 2>/dev/null || fail "F: the shell ended"
[ -n "$(halvora_windows | awk '$2 >= 1000')" ] || fail "F: main went away"
kill -TERM "$shell_pid"
wait_for 30 exited "$shell_pid" || fail "F: SIGTERM did not end the shell"
wait "$shell_pid"
shell_pid=""
echo "F: passed"
