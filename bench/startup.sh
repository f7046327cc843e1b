#!/usr/bin/env bash
# Start-up: with a 1 kHz tone playing into the default sink (quorbel_out),
# the time from starting the tool (fork and exec) to the arrival of its first
# non-zero sample on standard output; the same for parec (--raw
# --latency-msec=10) on the sink's monitor. RUNS runs of each, alternately.
#
#   RUNS=10 bench/startup.sh
#   WARM=1 RUNS=10 bench/startup.sh
#
# WARM=1 has the tool record for a second before each measured start, as on
# a desktop whose server has just served another run. A sink renders in
# blocks of its own latency (the null sink here: 50 ms) while no monitor
# stream asks for less; the first fragment of a new monitor stream waits for
# the next such block, whoever opens it. Runs that follow each other within
# milliseconds catch the sink still rendering in short blocks, which is
# why back-to-back runs of a client that ends at its first sound look fast.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
need_programs
under_private_server "$@"

RUNS=${RUNS:-10}
WARM=${WARM:-0}

# A second of the tool's recording, before a measured start when WARM=1.
warm_up() {
    if [[ $WARM == 1 ]]; then
        run_probe "$work_dir/warm.txt" --seconds 1 "$(tool_stream warm capture macos-system-audio)"
    fi
}

# One start: prints the milliseconds to the first sound ("-" if none came).
first_sound() {  # LABEL STREAM
    local figures=$work_dir/once.txt
    run_probe "$figures" --seconds 5 --until-sound "$2"
    figure "$figures" "$1" first_sound_ms
}

# One line: LABEL, then min, median and max of the numbers on standard input.
summary() {  # LABEL
    sort -g | awk -v label="$1" '{ v[NR] = $1 }
        END { if (NR == 0) { printf "%-8s %8s %8s %8s\n", label, "-", "-", "-"; exit }
              printf "%-8s %8.1f %8.1f %8.1f\n", label, v[1], v[int((NR + 1) / 2)], v[NR] }'
}

main() {
    local rate i tool_times=$work_dir/tool.txt parec_times=$work_dir/parec.txt
    start_player quorbel_out 44100 0 tone:1000:-6
    rate=$(sink_rate quorbel_out)
    : >"$tool_times"
    : >"$parec_times"
    for ((i = 0; i < RUNS; i++)); do
        warm_up
        first_sound quorbel "$(tool_stream quorbel capture macos-system-audio)" >>"$tool_times"
        warm_up
        first_sound parec "$(parec_stream parec quorbel_out.monitor "$rate")" >>"$parec_times"
    done
    print_conditions "start-up: process start to first non-zero sample on stdout" \
        "$RUNS runs each$([[ $WARM == 1 ]] && echo ", each after a second of the tool's recording")"
    printf '%-8s %8s %8s %8s\n' "" min_ms median_ms max_ms
    grep -v '^-$' "$tool_times" | summary quorbel
    grep -v '^-$' "$parec_times" | summary parec
    echo "runs without sound within 5 s: quorbel $(grep -c '^-$' "$tool_times" || true)," \
         "parec $(grep -c '^-$' "$parec_times" || true)"
    echo "parec: $(parec_stream parec quorbel_out.monitor "$rate" | cut -d: -f4-)"
}

main
