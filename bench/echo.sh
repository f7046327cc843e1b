#!/usr/bin/env bash
# The echo stage through the sound server, in the rooms of the rooms bench
# (tools/RoomAcoustics.h) played by the simulated room (tools/Room.h):
#   - per room: the far end alone for SECONDS, then both talking as long,
#     then the near end alone for 5 s, the echo 3 dB below the far end: the
#     echo return loss enhancement from 5 s and from 15 s against the raw
#     microphone (parec beside the tool), the near end's gain in the double
#     talk and alone, and the tool's CPU; capture-split's voice channel, and
#     with COMPARE_TOOL another build's capture-mixed (the far end in the left
#     channel only, its right channel the microphone's part) beside it;
#   - no echo path: the near end alone, then with the far end playing, in a
#     mix, and the tool's CPU there with the canceller and without it.
#   bench/echo.sh [BUILD_DIR] [SECONDS]
#   SERVERS="pipewire" runs one server, ROOMS the rooms (default drifting
#   reverb30 reverb45 reverb60; "" only the cases without an echo path),
#   DELAY_MS the echo's delay (120). CPU_PAIRS=N runs the canceller on and
#   off N times in turn and gives the median of each. ECHO_SCORE=path/to/score
#   scores each room's output with AECMOS (the echo-cancellation challenge's
#   model: far-end alone from 5 s, double talk, near end alone).
# Needs a build with the tests: the integration tests measure, this runs
# them longer and sums their figures up.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-20}
tests=$build/tests/pulse/quorbel_pulse_tests

run() {  # run <server> <test> <VAR=value>...: the test's figures
    local server=$1 name=$2
    shift 2
    local out
    out=$(env QUORBEL_TEST_SERVER="$server" "$@" \
        bash tests/pulse/private-server.sh "$tests" --gtest_filter="EchoTest.$name" 2>&1) ||
        echo "$out" | grep -E 'Failure|Expected|actual' | sed 's/^/    (failed) /'
    echo "$out" | grep '^\[ measured \]' | grep -v 'stop (' | sed 's/^\[ measured \] /    /'
}

score() {  # score <dir>: AECMOS of what the test wrote there
    [ -n "${ECHO_SCORE:-}" ] || return 0
    local kind line=""
    for kind in st dt nst; do
        [ -f "$1/$kind-out.wav" ] || continue
        line="$line $kind: $("$ECHO_SCORE" "$1/$kind-far.wav" "$1/$kind-mic.wav" "$1/$kind-out.wav" "$kind" | tail -1)"
    done
    echo "    AECMOS$line"
}

dump=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-echo-bench.XXXXXX")
trap 'rm -rf "$dump"' EXIT
for server in ${SERVERS-pulseaudio pipewire}; do
    echo "== $server"
    for room in ${ROOMS-drifting reverb30 reverb45 reverb60}; do
        echo "  $room, echo ${DELAY_MS:-120} ms: far end alone $seconds s, both talking, near end alone 5 s"
        rm -f "$dump"/*.wav
        run "$server" TheVoiceChannelHoldsNoFarEndAndKeepsTheVoice QUORBEL_ECHO_ROOM="$room" \
            QUORBEL_ECHO_DELAY_MS="${DELAY_MS:-120}" QUORBEL_BENCH_SECONDS="$seconds" QUORBEL_ECHO_DUMP="$dump"
        score "$dump"
        if [ -n "${COMPARE_TOOL:-}" ]; then
            echo "  $room, the same with $COMPARE_TOOL capture-mixed"
            rm -f "$dump"/*.wav
            run "$server" TheVoiceChannelHoldsNoFarEndAndKeepsTheVoice QUORBEL_ECHO_ROOM="$room" \
                QUORBEL_ECHO_DELAY_MS="${DELAY_MS:-120}" QUORBEL_BENCH_SECONDS="$seconds" QUORBEL_ECHO_DUMP="$dump" \
                QUORBEL_TOOL="$COMPARE_TOOL" QUORBEL_ECHO_MIXED=1
            score "$dump"
        fi
    done
    cpu_on=() cpu_off=()
    for _ in $(seq "${CPU_PAIRS:-1}"); do
        for canceller in on off; do
            echo "  no echo path, the canceller $canceller: the near end alone, then with the far end ($seconds s)"
            figures=$(run "$server" AMicrophoneWithoutAnEchoGoesIntoTheMixUnchanged \
                QUORBEL_ECHO_CANCELLER=$canceller QUORBEL_BENCH_SECONDS=$((seconds / 2)))
            echo "$figures"
            cpu=$(echo "$figures" | sed -n "s/.*the tool's CPU, % of a core = //p")
            if [ "$canceller" = on ]; then cpu_on+=("$cpu"); else cpu_off+=("$cpu"); fi
        done
    done
    median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
    on=$(median "${cpu_on[@]}") off=$(median "${cpu_off[@]}")
    echo "  the tool's CPU over ${CPU_PAIRS:-1} pair(s), median: canceller on $on %, off $off %," \
        "ratio $(awk -v on="$on" -v off="$off" 'BEGIN {printf "%.2f", (off > 0) ? on / off : 0}')"
done
