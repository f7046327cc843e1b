#!/usr/bin/env bash
# Echo cancellation on each test server, through the simulated room
# (tools/Room.h): a minute per case, by default.
#   - far end alone for SECONDS/2, then both talking, with echo delays of 30,
#     120 and 250 ms and the echo 10 dB below the near end: the echo return
#     loss enhancement from 5 s and from 15 s, and the near end's gain and
#     correlation in the double talk;
#   - no echo path: the near end alone, then with the far end playing;
#   - the tool's CPU in that last case, with the canceller and without it.
#   bench/echo.sh [BUILD_DIR] [SECONDS]
#   SERVERS="pipewire" runs one server; DELAYS="" only the cases without
#   an echo path (the CPU's), DELAYS="120" one delay. CPU_PAIRS=N runs the
#   canceller on and off N times in turn and gives the median of each: the
#   tool's CPU on a server moves by a quarter from one run to the next.
# Needs a build with the tests: the integration tests measure, this runs
# them longer and sums their figures up.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-60}
tests=$build/tests/pulse/quorbel_pulse_tests

run() {  # run <server> <test> <VAR=value> <VAR=value> <seconds>: the test's figures
    local server=$1 name=$2
    shift 2
    local out
    out=$(env QUORBEL_TEST_SERVER="$server" QUORBEL_BENCH_SECONDS="$3" "${@:1:2}" \
        bash tests/pulse/private-server.sh "$tests" --gtest_filter="EchoTest.$name" 2>&1) ||
        echo "$out" | grep -E 'Failure|Expected|actual' | sed 's/^/    (failed) /'
    echo "$out" | grep '^\[ measured \]' | grep -v 'stop (' | sed 's/^\[ measured \] /    /'
}

for server in ${SERVERS-pulseaudio pipewire}; do
    echo "== $server"
    for delay in ${DELAYS-30 120 250}; do
        echo "  echo delay $delay ms: far end alone $((seconds / 2)) s, then both talking $((seconds / 2)) s"
        run "$server" AnEchoThroughTheRoomIsCancelledAndTheNearEndKept \
            QUORBEL_ECHO_DELAY_MS=$delay QUORBEL_ECHO_CANCELLER=on $((seconds / 2))
    done
    cpu_on=() cpu_off=()
    for _ in $(seq "${CPU_PAIRS:-1}"); do
        for canceller in on off; do
            echo "  no echo path, the canceller $canceller: the near end alone, then with the far end ($seconds s)"
            figures=$(run "$server" AMicrophoneWithoutAnEchoGoesIntoTheMixUnchanged \
                QUORBEL_ECHO_CANCELLER=$canceller QUORBEL_ECHO_DELAY_MS=120 $((seconds / 2)))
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
