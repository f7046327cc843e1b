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
#   an echo path (the CPU's), DELAYS="120" one delay.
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
    for canceller in on off; do
        echo "  no echo path, the canceller $canceller: the near end alone, then with the far end ($seconds s)"
        run "$server" AMicrophoneWithoutAnEchoGoesIntoTheMixUnchanged \
            QUORBEL_ECHO_CANCELLER=$canceller QUORBEL_ECHO_DELAY_MS=120 $((seconds / 2))
    done
done
