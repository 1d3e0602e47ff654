#!/usr/bin/env bash
# window_screenshot.sh BUILD_DIR OUT.png [cheat-panel | replays-list]
# Plays the build's demo installation through the launcher in a real window
# on a virtual X display (Xvfb) for a few seconds, saves a screenshot of the
# screen as OUT.png, ends the game the way closing the window does, and
# checks that the screenshot shows the demo's picture scaled and
# letterboxed: a downscaled crop of the picture area must match the frame
# capture of one of the last frames shown, and the bars must be black.
# With "cheat-panel", Ctrl+F12 is pressed in the window first: the panel
# must cover the right of the picture, whose left part still shows the demo.
# With "replays-list", F4 opens the replays list the same way.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build="$(realpath "$1")"
  out="$(realpath -m "$2")"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp -r "$build/demo-install" "$work/install"
  mkdir -p "$(dirname "$out")"
  xvfb-run -a -s "-screen 0 960x540x24" "$0" --inside "$work" "$out" "${3:-}"
  exit $?
fi

work="$2"
out="$3"
panel="${4:-}"
cd "$work/install"
export CORVANTA_NO_DIALOGS=1 SDL_AUDIODRIVER=dummy
# In a sanitizer build, the system's display libraries (D-Bus, X11 drivers
# that SDL unloads at exit) leave allocations behind that are none of this
# program's; the in-process desktop tests check the program's own leaks.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

./corvanta --original-audio &
launcher=$!
# The game process is the launcher's child; give it time to open its
# (fullscreen) window and play.
game=""
for _ in $(seq 50); do
  sleep 0.1
  game="$(pgrep -P "$launcher" || true)"
  [ -n "$game" ] && break
done
if [ -z "$game" ]; then
  echo "The launcher started no game process" >&2
  wait "$launcher" || true
  cat data/logs/*.log >&2 || true
  exit 1
fi
sleep 4
case "$panel" in
  cheat-panel) xdotool key ctrl+F12 ;;
  replays-list) xdotool key F4 ;;
esac
[ -n "$panel" ] && sleep 1
import -window root "$out"
# A closed window ends the run normally; SDL turns SIGTERM into the same
# quit request.
kill -TERM "$game"
status=0
wait "$launcher" || status=$?
log="$(ls data/logs/launch-*.log)"
if [ "$status" -ne 0 ]; then
  echo "The launcher exited with status $status" >&2
  cat "$log" >&2
  exit 1
fi
frames="$(sed -n 's/^mode=play frames=\([0-9]*\) .*/\1/p' "$log")"
echo "Screenshot: $out (the game ended after frame $frames)"

# The frames around the screenshot, captured by a headless run (play mode
# without input hands the guest no keys, like this script).
first=$((frames > 60 ? frames - 60 : 1))
printf 'gba-input v1\n0 3ff\n' > "$work/keys.gba-input"
./corvanta roms/demo.gba "$work/keys.gba-input" "$frames" - interp \
  --capture-frames "$work/captures" "$(seq -s, "$first" "$frames")" > /dev/null 2>&1

# 960 x 540 holds the 3:2 picture at 810 x 540, 75 pixels from the left.
# The open cheat panel covers the picture from its 103rd column on, so then
# only the left 96 columns (324 pixels) are compared; the replays list
# covers it from its 37th column on (its left edge is 110 of 720).
check_colour() {
  local colour
  colour="$(convert "$out" -format "%[pixel:p{$1}]" info:)"
  case "$colour" in
    "srgb($2)" | "rgb($2)") ;;
    *) echo "$3 at $1 is $colour, not ($2)" >&2; exit 1 ;;
  esac
}
if [ "$panel" = cheat-panel ]; then
  crop=324x540+75+0 size=96x160
elif [ "$panel" = replays-list ]; then
  crop=121x540+75+0 size=36x160
else
  crop=810x540+75+0 size=240x160
fi
convert "$out" -crop "$crop" +repage -sample "$size!" "$work/shown.png"
for capture in "$work"/captures/*.ppm; do
  convert "$capture" -crop "$size+0+0" +repage "${capture%.ppm}.png"
done
best=""
for capture in "$work"/captures/*.png; do
  # compare exits 1 when the pictures differ at all.
  error="$( (compare -metric RMSE "$work/shown.png" "$capture" null: 2>&1 || true) | sed -n 's/.*(\(.*\))/\1/p')"
  if [ -z "$best" ] || awk -v a="$error" -v b="$best" 'BEGIN { exit !(a < b) }'; then best="$error"; fi
done
echo "Closest frame capture: normalised RMSE $best"
if ! awk -v e="$best" 'BEGIN { exit !(e < 0.05) }'; then
  echo "The window does not show the demo's picture" >&2
  exit 1
fi
for point in "20,270" "940,270"; do
  colour="$(convert "$out" -format "%[pixel:p{$point}]" info:)"
  case "$colour" in
    black | "srgb(0,0,0)" | "rgb(0,0,0)") ;;
    *) echo "Letterbox bar at $point is $colour, not black" >&2; exit 1 ;;
  esac
done
if [ "$panel" = cheat-panel ]; then
  # The panel's box, (12, 18, 27), beside the title and below the footer.
  for point in "850,30" "800,380"; do
    colour="$(convert "$out" -format "%[pixel:p{$point}]" info:)"
    case "$colour" in
      "srgb(12,18,27)" | "rgb(12,18,27)") ;;
      *) echo "Cheat panel at $point is $colour, not the panel's box" >&2; exit 1 ;;
    esac
  done
  echo "Window check: the cheat panel over the demo's picture"
fi
if [ "$panel" = replays-list ]; then
  # The list's panel, (12, 18, 27), below its last line.
  check_colour "750,439" "12,18,27" "Replays list"
  echo "Window check: the replays list over the demo's picture"
fi
echo "Window check: the demo's picture, scaled and letterboxed"
