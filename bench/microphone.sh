#!/usr/bin/env bash
# The microphone half, on each test server: how soon a microphone unplugged
# and plugged back is heard again (median of CYCLES returns), the THD+N of
# the mix's resampled sources, and how soon a run stops once its reader has
# stalled.
#   bench/microphone.sh [BUILD_DIR] [CYCLES]
# Needs a build with the tests (the integration tests measure; this runs
# them with more cycles and sums their figures up).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cycles=${2:-10}
tests=$build/tests/pulse/quorbel_pulse_tests
# Each on a server of its own, as ctest runs them: they reshape it.
names=(MicrophoneTest.AMicrophoneUnpluggedAndPluggedBackIsRecordedAgain
       MicrophoneTest.TheDefaultInputIsFollowedButNeverOntoAMonitor
       MicrophoneTest.AMixIsResampledByTheServer
       ToolTest.StopsAtEndOfStandardInputWhileTheReaderStalls)
for server in pulseaudio pipewire; do
    echo "== $server"
    out=""
    for name in "${names[@]}"; do
        out+=$(QUORBEL_TEST_SERVER=$server QUORBEL_BENCH_CYCLES=$cycles bash tests/pulse/private-server.sh \
            "$tests" --gtest_filter="$name" 2>&1) || { echo "$out" | tail -40; exit 1; }
        out+=$'\n'
    done
    echo "$out" | grep -E 'THD\+N|reader stalled|default input' | sed 's/^\[ measured \] /  /'
    echo "$out" | awk -F' = ' '/microphone back: seconds/ { print $2 }' | sort -n |
        awk '{ v[NR] = $1 } END {
            if (NR == 0) { print "  no return measured"; exit }
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "  microphone back after its source returned: median %.3f s, %.3f to %.3f s over %d returns\n",
                m, v[1], v[NR], NR }'
done
