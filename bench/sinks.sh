#!/usr/bin/env bash
# The system source hears every output: what a second sink plays is added to
# the default sink's audio.
#
#   DURATION=600 bench/sinks.sh holes   (the default)
#     A 1 kHz tone at -6 dBFS plays into the default sink (quorbel_out) for
#     the whole run, while a second sink (quorbel_headset) gets a 1.5 kHz
#     tone for 5 s, then nothing for 5 s, and so on. The tool and parec (on
#     the default's monitor) are recorded side by side. Target: no holes of
#     the tool's own in 10 minutes.
#   DURATION=600 bench/sinks.sh drift
#     Two pipe sinks whose clocks run 300 ppm apart (+150 and -150 ppm), the
#     first the default: each sounds a 30 ms burst at the same host times,
#     every whole second, 1000 Hz and 2500 Hz. The probe follows the offset
#     of the second sink's bursts from the first's in the tool's output, and
#     parec on each monitor tells what the devices' own queues did to it.
#     Targets over 10 minutes: 0 drops, the offset within 5 ms of its start.
#     PulseAudio only: PipeWire runs its pipe sinks on the graph's clock.
#   DURATION=60 bench/sinks.sh cpu
#     What one more playing sink costs the tool: its CPU with a tone on the
#     default sink alone, then with a second sink playing too, against what
#     parec costs recording one monitor as the tool does (float, 10 ms).
#     Targets: the second sink costs the tool no more than parec, and with
#     the default alone it costs what COMPARE_TOOL (an older build) does.
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
need_programs
under_private_server "$@"

MODE=${1:-holes}
headset=quorbel_headset

# Plays a tone on the second sink for 5 s in every 10, until stopped.
start_switching_player() {
    (
        player=""
        trap '[[ -z $player ]] || kill "$player" 2>/dev/null; exit 0' TERM
        while :; do
            "$drift_pipe" play "$headset" 48000 0 tone:1500:-12 &
            player=$!
            sleep 5 &
            wait "$!"
            kill "$player" 2>/dev/null || true
            wait "$player" 2>/dev/null || true
            player=""
            sleep 5 &
            wait "$!"
        done
    ) &
    background+=("$!")
}

holes() {
    local rate figures=$work_dir/probe.txt
    pactl load-module module-null-sink sink_name="$headset" rate=48000 norewinds=1 >/dev/null
    start_player quorbel_out 44100 0 tone:1000:-6
    rate=$(sink_rate quorbel_out)
    start_switching_player
    run_probe "$figures" --seconds "$DURATION" "$(tool_stream quorbel capture macos-system-audio)" \
        "$(parec_stream parec quorbel_out.monitor "$rate")"
    stop_background
    print_conditions "sinks: a 1 kHz tone into quorbel_out; a second sink plays 5 s in every 10"
    printf '%-8s %6s %6s %12s %8s\n' "" holes own longest_ms drops
    local label
    for label in quorbel parec; do
        printf '%-8s %6s %6s %12s %8s\n' "$label" "$(figure "$figures" "$label" holes)" \
            "$(figure "$figures" "$label" own_holes)" "$(figure "$figures" "$label" longest_hole_ms)" \
            "$(figure "$figures" "$label" drops)"
    done
    echo "target: no holes of the tool's own inside the default sink's tone over 10 minutes"
    print_details "$figures"
}

drift() {
    local figures=$work_dir/probe.txt first=quorbel_drift_sink second=quorbel_drift_other
    drifting_devices_work_here || { echo "this server runs its pipe sinks on its own clock" >&2; exit 2; }
    start_drifting_sink "$first" +150
    start_drifting_sink "$second" -150
    pactl set-default-sink "$first"
    start_player "$first" 48000 +150 bursts:1000:-12:1000:30
    start_player "$second" 48000 -150 bursts:2500:-12:1000:30
    run_probe "$figures" --seconds "$DURATION" --events 1000,2500 --event-dbfs -12 --pair-offsets \
        --period-ms 1000 --every "${EVERY:-60}" "$(tool_stream quorbel capture macos-system-audio)" \
        "$(parec_stream parec_default "$first.monitor" 48000)" "$(parec_stream parec_second "$second.monitor" 48000)"
    stop_background
    print_conditions "sinks: the default at +150 ppm, a second sink at -150 ppm, a burst each every second"
    echo "bursts paired: $(figure "$figures" quorbel offset_pairs)"
    echo "offset second - default at start: $(figure "$figures" quorbel offset_start_ms) ms"
    echo "largest change from the start: $(figure "$figures" quorbel offset_max_change_ms) ms;" \
         "at the end: $(figure "$figures" quorbel offset_end_change_ms) ms"
    echo "drops: $(figure "$figures" quorbel drops)"
    echo "targets: 0 drops; the offset within 5 ms of its start over 10 minutes"
    echo "-- offset over the run (seconds, ms)"
    awk '$2 == "offset_at" { printf "   %8.1f %9.3f\n", $3, $4 }' "$figures"
    # What the devices themselves did: a pipe sink's own queue moves what
    # reaches its monitor, and parec on each tells it apart from the tool.
    echo "-- the devices' own offset over the run, from parec on each monitor (seconds, ms)"
    awk '$2 == "latency_at" && $1 == "parec_default" { first[$3] = $4 }
         $2 == "latency_at" && $1 == "parec_second" { second[$3] = $4 }
         END {
             for (t in first) {
                 if (!(t in second)) continue
                 d = second[t] - first[t]  # each timed from the latest whole second: folded to half of one
                 while (d > 500) d -= 1000
                 while (d < -500) d += 1000
                 printf "   %8.1f %9.3f\n", t, d
             }
         }' "$figures" |
        sort -n
    print_details "$figures"
}

# CPU time of a process in clock ticks, user and system.
cpu_ticks() {  # PID
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# The CPU, % of a core, that COMMAND takes over DURATION seconds once it has
# run for two; its standard input stays open meanwhile.
cpu_of() {  # COMMAND...
    local pid before after
    sleep $((${DURATION%.*} + 10)) | "$@" >/dev/null 2>&1 &
    pid=$!
    sleep 2
    before=$(cpu_ticks "$pid")
    sleep "$DURATION"
    after=$(cpu_ticks "$pid")
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$DURATION" \
        'BEGIN { printf "%.2f\n", ticks * 100 / hz / s }'
}

cpu() {
    local alone both parec before=-
    pactl load-module module-null-sink sink_name="$headset" rate=48000 norewinds=1 >/dev/null
    start_player quorbel_out 48000 0 tone:1000:-6
    alone=$(cpu_of "$tool" capture macos-system-audio)
    if [[ -n ${COMPARE_TOOL:-} ]]; then
        before=$(cpu_of "$COMPARE_TOOL" capture macos-system-audio)
    fi
    start_player "$headset" 48000 0 tone:1500:-12
    both=$(cpu_of "$tool" capture macos-system-audio)
    parec=$(cpu_of parec --raw --device="$headset.monitor" --format=float32le --rate=48000 --channels=2 \
        --latency-msec=10)
    stop_background
    print_conditions "sinks cpu: a tone on quorbel_out, then one on $headset too, $DURATION s each"
    echo "the tool, the default sink playing alone: $alone % of a core (COMPARE_TOOL: $before)"
    echo "the tool, a second sink playing too:      $both % of a core"
    echo "parec on one monitor (float, 10 ms):      $parec % of a core"
    awk -v a="$alone" -v b="$both" -v p="$parec" \
        'BEGIN { printf "the second sink costs the tool %.2f %% of a core; target: at most parec'"'"'s %.2f\n", b - a, p }'
}

case $MODE in
    holes) holes ;;
    drift) drift ;;
    cpu) cpu ;;
    *)
        echo "usage: bench/sinks.sh [holes|drift|cpu]" >&2
        exit 2
        ;;
esac
