#!/bin/bash
# The progress window, seen on a real (virtual) screen: shown, centred in the
# work area, in the foreground, with its icon and both lines of text while a
# run is in progress; never shown with the silent switch; not even created
# when the source file is missing.
#
# A run is held in progress by the lock on its target: probes/hold_lock.exe
# takes it first, so the run shows its window, reads its inputs and then
# waits for the lock until the test lets it go.  (Windows reads no FIFOs:
# a pipe is not a file.)  Nothing is ever sent to the window: it has no
# message loop and would never answer.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

use_scratch window
exe=$(install_zevrin "$scratch")
printf 'A1, Alpha\r\n' >"$scratch/Zevrin.dat"
source_ini=$scratch/source.ini
target_ini=$scratch/target.ini
selection=$scratch/selection.txt
ready=$scratch/lock.ready
release=$scratch/lock.release
printf '[ZANTO Filters]\r\nA=A1, alpha.flt\r\n' >"$source_ini"

text_expected='Registering all filters with filter manager.\nPlease wait.'
SS_TYPEMASK=$((0x1f)) SS_ICON=3 SS_LEFT=0
WS_POPUP=$((0x80000000)) WS_VISIBLE=$((0x10000000)) WS_CAPTION=$((0x00c00000))
WS_SYSMENU=$((0x00080000)) SWP_SHOWWINDOW=$((0x40))

probe_windows() { wine "$ZEVRIN_PROBES/window_probe.exe" 2>/dev/null | tr -d '\r'; }

# field LINE NAME: the value of NAME=... in a probe line.
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
# The window handle that a probe line starts with.
handle() {
  local rest=${1#* }
  printf '%s' "${rest%% *}"
}

# hold_run OPTIONS: starts a run with the given options field while the
# target's lock is held elsewhere, and returns once Zevrin's dialog exists
# (it is created before the inputs are read and the lock is asked for).
hold_run() {
  rm -f "$target_ini" "$ready" "$release"
  printf 'Alpha,1\r\n' >"$selection"
  wine "$ZEVRIN_PROBES/hold_lock.exe" "$(wine_path "$target_ini")" "$(wine_path "$ready")" \
    "$(wine_path "$release")" </dev/null &
  holder_job=$!
  local _
  for _ in $(seq 300); do
    [[ -e $ready ]] && break
    kill -0 "$holder_job" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -e $ready ]]; then
    fail "options '$1': the target's lock could not be taken for the test"
    zevrin_job=
    return 1
  fi
  zevrin_start "$exe" "$(wine_path "$source_ini")|$(wine_path "$target_ini")|$(wine_path "$selection")|$1" \
    "$zevrin_trace.pid"
  for _ in $(seq 600); do
    [[ $(probe_windows) == *"dialog "* ]] && return 0
    kill -0 "$zevrin_job" 2>/dev/null || break
    sleep 0.1
  done
  fail "options '$1': Zevrin never created its dialog"
  return 1
}

# release_run: lets the lock go and waits for the run's end.
release_run() {
  touch "$release"
  wait "$holder_job"
  [[ -n $zevrin_job ]] || return
  wait "$zevrin_job"
  local status=$?
  ((status == 0)) || fail "exit code $status"
  [[ -f $target_ini ]] || fail "the run did not write its target"
  [[ -z $(probe_windows) ]] || fail "a dialog is still there after the run"
}

# own_trace TRACE: the trace lines of Zevrin's own process, whose id the
# launcher wrote beside the trace.
own_trace() { grep "^$(tr -d '\r\n' <"$1.pid"):" "$1"; }
# in_own_trace TRACE PATTERN: whether one of those lines matches.  (Read
# from the file itself: `grep -q` at the end of a pipe may stop its writer
# early, which pipefail then reports as no match.)
in_own_trace() { grep -q "^$(tr -d '\r\n' <"$1.pid"):.*$2" "$1"; }

# What a trace holds, for a failure message: Zevrin's process id and the
# number of lines of each process.
trace_summary() {
  printf 'Zevrin is %s; lines per process:' "$(tr -d '\r\n' <"$1.pid")"
  cut -d: -f1 "$1" | sort | uniq -c | awk '{ printf " %s:%s", $2, $1 }'
}

# created_in_trace TRACE HWND: whether Zevrin's trace shows the window's
# creation, without which the absence of anything else in it proves nothing.
created_in_trace() {
  in_own_trace "$1" "NtUserCreateWindowEx hwnd $(printf '0x%x' "$((16#$2))") "
}

# shown_in_trace TRACE HWND: whether the window was ever made visible.
shown_in_trace() {
  local hwnd
  hwnd=$(printf '0x%x' "$((16#$2))")
  in_own_trace "$1" "show_window hwnd=$hwnd, cmd=[1-9]" && return 0
  local flags
  for flags in $(own_trace "$1" | sed -n "s/.*NtUserSetWindowPos hwnd $hwnd, .* flags \([0-9a-f]*\).*/\1/p"); do
    (((16#$flags & SWP_SHOWWINDOW) != 0)) && return 0
  done
  return 1
}

# ---- Shown ------------------------------------------------------------------
shot=$ZEVRIN_ARTIFACTS/progress-window.png
closeup=$ZEVRIN_ARTIFACTS/progress-window-closeup.png
zevrin_trace=$scratch/shown.trace
hold_run "" && {
  # Painted once before the lock was asked for; wait until the X server shows it.
  windows=
  for _ in $(seq 100); do
    windows=$(probe_windows)
    [[ $windows == *"visible=1"* ]] && break
    sleep 0.1
  done
  echo "$windows"
  dialog=$(grep '^dialog ' <<<"$windows")
  if [[ $(grep -c '^dialog ' <<<"$windows") != 1 ]]; then
    fail "expected one dialog, found: $windows"
  else
    [[ $(field "$dialog" visible) == 1 ]] && pass "visible" || fail "the window is not visible"
    [[ $(field "$dialog" foreground) == 1 ]] && pass "foreground" || fail "the window is not in the foreground"
    IFS=, read -r l t r b <<<"$(field "$dialog" rect)"
    IFS=, read -r wl wt wr wb <<<"$(field "$dialog" work)"
    w=$((r - l)) h=$((b - t))
    # Centred as the framework centres: the halves of the work area and of
    # the window, each rounded down.
    if ((l == (wl + wr) / 2 - w / 2 && t == (wt + wb) / 2 - h / 2)); then
      pass "centred in the work area ($l,$t ${w}x$h in $wl,$wt-$wr,$wb)"
    else
      fail "not centred: window $l,$t-$r,$b, work area $wl,$wt-$wr,$wb"
    fi
    style=$((16#$(field "$dialog" style)))
    if (((style & WS_POPUP) && !(style & WS_CAPTION) && !(style & WS_SYSMENU))); then
      pass "a popup without caption or system menu"
    else
      fail "window style $(field "$dialog" style)"
    fi

    mapfile -t controls < <(grep '^control ' <<<"$windows")
    if ((${#controls[@]} != 2)); then
      fail "expected two controls, found ${#controls[@]}"
    else
      icon=${controls[0]} label=${controls[1]}
      for c in "$icon" "$label"; do
        [[ $(field "$c" class) == Static && $(field "$c" id) == -1 && $(field "$c" visible) == 1 ]] ||
          fail "not a visible static control with id -1: $c"
      done
      ((($((16#$(field "$icon" style))) & SS_TYPEMASK) == SS_ICON)) || fail "the first control is no icon: $icon"
      ((($((16#$(field "$label" style))) & SS_TYPEMASK) == SS_LEFT)) || fail "the second control is not left-aligned text"
      [[ ${label#* text=} == "$text_expected" ]] && pass "the text" || fail "text: ${label#* text=}"
    fi

    # The screen as a person sees it.
    /usr/bin/import -display "$DISPLAY" -window root "$shot"
    /usr/bin/convert "$shot" -crop "$((w + 40))x$((h + 40))+$((l - 20))+$((t - 20))" +repage \
      -filter point -resize 300% "$closeup"
    echo "screenshot: $shot (close-up: $closeup)"

    # The icon: the funnel's blues fill a good part of the icon control.
    IFS=, read -r il it ir ib <<<"$(field "$icon" rect)"
    blue=$(/usr/bin/convert "$shot" -crop "$((ir - il))x$((ib - it))+$il+$it" +repage -depth 8 txt:- |
      awk -F'[(),]+' 'NR > 1 && $5 > $3 + 60 { n++ } END { print n + 0 }')
    ((blue >= 100)) && pass "the icon is drawn ($blue blue pixels)" || fail "no icon in the window ($blue blue pixels)"

    # The text: dark pixels form exactly two lines, the first much wider
    # than the second, both inside the control (a font that is too wide
    # wraps the first line and pushes "Please wait." out of sight).
    IFS=, read -r xl xt xr xb <<<"$(field "$label" rect)"
    bands=$(/usr/bin/convert "$shot" -crop "$((xr - xl))x$((xb - xt))+$xl+$xt" +repage -depth 8 txt:- |
      awk -F'[(),:]+' '
        NR > 1 && $4 + $5 + $6 < 250 {
          ink[$2] = 1
          if (!($2 in lo) || $1 < lo[$2]) lo[$2] = $1
          if ($1 > hi[$2]) hi[$2] = $1
        }
        END {
          for (y = 0; y <= 200; y++) {
            if (y in ink) {
              if (!open) { open = 1; n++; left[n] = lo[y]; right[n] = hi[y]; top[n] = y }
              if (lo[y] < left[n]) left[n] = lo[y]
              if (hi[y] > right[n]) right[n] = hi[y]
              bottom[n] = y
            } else open = 0
          }
          for (i = 1; i <= n; i++) printf "%d %d %d %d\n", left[i], right[i], top[i], bottom[i]
        }')
    echo "text lines (left right top bottom):" $bands
    mapfile -t lines <<<"$bands"
    if ((${#lines[@]} != 2)); then
      fail "the text shows as ${#lines[@]} line(s), not 2"
    else
      read -r l1 r1 t1 b1 <<<"${lines[0]}"
      read -r l2 r2 t2 b2 <<<"${lines[1]}"
      if (((r1 - l1) > 3 * (r2 - l2) && b2 < xb - xt - 1)); then
        pass "two lines of text, both in full"
      else
        fail "the lines do not look like the two lines of text: $bands"
      fi
    fi
  fi
  release_run
  shown_in_trace "$zevrin_trace" "$(handle "$dialog")" ||
    fail "the trace does not show the window being shown"
} || release_run

# ---- Silent -------------------------------------------------------------------
# The switch in any letter case, anywhere in the options field.
silent_runs=0
for options in "/SILENT" "/silent" "/Silent" "  -x /sIlEnT -y  "; do
  silent_runs=$((silent_runs + 1))
  zevrin_trace=$scratch/silent-$silent_runs.trace
  hold_run "$options" || { release_run; continue; }
  windows=$(probe_windows)
  dialog=$(grep '^dialog ' <<<"$windows")
  hwnd=$(handle "$dialog")
  if [[ -z $dialog ]]; then
    fail "options '$options': no dialog created"
  elif [[ $(field "$dialog" visible) != 0 ]]; then
    fail "options '$options': the window is visible"
  fi
  release_run
  if [[ -z $hwnd ]]; then
    continue
  elif ! created_in_trace "$zevrin_trace" "$hwnd"; then
    fail "options '$options': the trace lacks the window's creation ($(trace_summary "$zevrin_trace"))"
  elif shown_in_trace "$zevrin_trace" "$hwnd"; then
    fail "options '$options': the window was shown at some time"
  else
    pass "options '$options': created, never shown"
  fi
done

# ---- Missing source -------------------------------------------------------------
zevrin_trace=$scratch/missing.trace
rm -f "$target_ini"
zevrin_run "$exe" "$(wine_path "$scratch/no-such.ini")|$(wine_path "$target_ini")|$(wine_path "$selection")|" \
  "$zevrin_trace.pid"
status=$?
((status == 0)) || fail "missing source: exit code $status"
[[ -e $target_ini ]] && fail "missing source: the target was created"
if in_own_trace "$zevrin_trace" 'WIN_CreateWindowEx'; then
  fail "missing source: a window was created"
elif ! in_own_trace "$scratch/silent-1.trace" 'WIN_CreateWindowEx'; then
  # The same trace of a run that does create its window must show it, or
  # the absence above proves nothing.
  fail "the trace of window creation does not work ($(trace_summary "$scratch/silent-1.trace"))"
else
  pass "missing source: no window created at all"
fi
zevrin_trace=

finish
