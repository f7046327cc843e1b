#!/usr/bin/env bash
# The system source with an application selection, on each server:
#   - the selection tests (tests/pulse/AppSelectionTest.cpp) RUNS times: the
#     chosen app's level, how long a moved stream goes unheard, and how soon
#     a new stream of a chosen app, or of one not excluded, is heard;
#   - the tool's CPU over DURATION seconds, side by side in the same server
#     run, with a meeting playing on the default sink and music on another:
#     no selection (both sinks' monitors), only the music (its stream on its
#     own, the default sink's monitor keeping the pace), only the meeting,
#     everything but the music.
#   bench/apps.sh [BUILD_DIR] [RUNS]
#   SERVERS="pipewire" runs one server; DURATION (30) the CPU's seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
duration=${DURATION:-30}
tests=$build/tests/pulse/quorbel_pulse_tests

# The tool's CPU, % of a core, under each selection; runs under the private server.
cpu_side_by_side() {
    local build=$1 duration=$2 sel pid t0 t1 ticks
    ticks=$(getconf CLK_TCK)
    pactl load-module module-null-sink sink_name=quorbel_apps_headset rate=48000 >/dev/null
    QUORBEL_TONE_APP=Meeting QUORBEL_TONE_LATENCY_MS=40 \
        "$build/tools/quorbel_tone_player" quorbel_out 48000 1000 -12 $((4 * duration + 20)) &
    local meeting=$!
    QUORBEL_TONE_APP=Music QUORBEL_TONE_LATENCY_MS=40 \
        "$build/tools/quorbel_tone_player" quorbel_apps_headset 48000 1500 -12 $((4 * duration + 20)) &
    local music=$!
    sleep 1
    for sel in "" ":only=Music" ":only=Meeting" ":exclude=Music"; do
        "$build/quorbel" capture "macos-system-audio$sel" < <(sleep $((duration + 2))) >/dev/null 2>&1 &
        pid=$!
        sleep 1
        t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
        sleep "$duration"
        t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
        printf '    CPU, %% of a core, %-16s %s\n' "${sel:-no selection}" \
            "$(awk -v a="$t0" -v b="$t1" -v d="$duration" -v t="$ticks" 'BEGIN { printf "%.2f", 100 * (b - a) / t / d }')"
        wait "$pid" || true
    done
    kill "$meeting" "$music" 2>/dev/null || true
}

if [[ ${1:-} == --cpu ]]; then
    cpu_side_by_side "$2" "$3"
    exit 0
fi

for server in ${SERVERS:-pulseaudio pipewire}; do
    echo "== $server"
    for run in $(seq "$runs"); do
        echo "  run $run"
        QUORBEL_TEST_SERVER=$server bash tests/pulse/private-server.sh "$tests" \
            --gtest_filter='AppSelectionTest.*' 2>&1 |
            grep -E '^\[ measured \]|FAILED|Failure' | grep -v 'stop (' | sed 's/^\[ measured \] /    /'
    done
    QUORBEL_TEST_SERVER=$server bash tests/pulse/private-server.sh bash "$0" --cpu "$build" "$duration" 2>&1 |
        grep 'CPU'
done
