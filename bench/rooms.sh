#!/usr/bin/env bash
# The echo stage offline, in the rooms (tools/RoomAcoustics.h), beside the
# canceller's library alone (AEC3 with its own settings, the reference
# undelayed): quorbel_echo_rooms renders each room's 45 s (the far end alone
# from 1 to 21 s, both talking to 35 s, the near end alone to 45 s; the echo
# 3 dB below the far end, the near end as loud as the far end) and gives the
# echo return loss enhancement from 5 s and from 15 s, and the near end's
# gain in double talk and alone. With ECHO_SCORE=path/to/score, AECMOS of
# each: far end alone from 5 s, double talk, near end alone.
#   bench/rooms.sh [BUILD_DIR] [RUNS]
#   ROOMS picks the rooms (default all), VARIANTS the cancellers (stage aec3).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-1}
rooms=$build/tools/quorbel_echo_rooms
out=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-rooms.XXXXXX")
trap 'rm -rf "$out"' EXIT
for variant in ${VARIANTS:-stage aec3}; do
    for run in $(seq "$runs"); do
        # shellcheck disable=SC2086
        "$rooms" --out "$out" --variant "$variant" ${ROOMS:-} | sed "s/^/run $run\t/"
    done
    [ -n "${ECHO_SCORE:-}" ] || continue
    for room in ${ROOMS:-sparse drifting reverb30 reverb45 reverb60}; do
        line="$room $variant AECMOS"
        for kind in st dt nst; do
            base=$out/$room-$variant-$kind
            line="$line $kind: $("$ECHO_SCORE" "$base-far.wav" "$base-mic.wav" "$base-out.wav" "$kind" | tail -1)"
        done
        echo "$line"
    done
done
