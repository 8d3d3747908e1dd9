#!/usr/bin/env bash
# Every benchmark in one command, and docs/performance.md regenerated from what they measured:
# installs what they need (as root, from Debian's archive), builds them optimised into
# build/bench (the bench preset), builds the driver as it was before a receive pass drained
# every waiting frame (from git history, into build/perf-before) for the noisy-line case side
# by side, runs the Google Benchmark programs, the allocation test, the line, scale and site
# benchmarks and the MQTT one, and writes the report with its plots. Raw results stay in
# build/bench/results.
#
#   bash tools/run-benchmarks.sh            build, run everything, write docs/performance.md
#   bash tools/run-benchmarks.sh --no-docs  the same, leaving docs/ alone (report in build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."

docs=docs
case "${1:-}" in
  "") ;;
  --no-docs) docs=build/bench/report ;;
  -h | --help)
    sed -n '2,10s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "run-benchmarks.sh: unknown option $1 (--no-docs, --help)" >&2
    exit 64
    ;;
esac

# The commit whose parent still took one frame a pass.
drain_commit=9aa85e1

bash tools/install-packages.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libcli11-dev \
  libncurses-dev libtomlplusplus-dev libsystemd-dev libmosquitto-dev mosquitto gnuplot-nox python3

started=$(date +%s)
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target kelnf orbkit kelnf_operations_bench kelnf_serial_bench \
  kelnf_receive_thread_bench kelnf_idle_bench kelnf_line_bench kelnf_scale_bench kelnf_pty_delivery_bench \
  kelnf_allocation_tests kelhost kelnf_site_bench kelnf_mqtt_bench
bin=build/bench/bin
results=build/bench/results
rm -rf "$results"
mkdir -p "$results"
# The commit measured, as the tree was when the run began.
git describe --always --dirty >"$results/commit.txt" 2>/dev/null || true

# The driver before the drain, built with the bench preset's options. Only the two libraries:
# the line benchmark of this tree loads them.
before_library=
if git rev-parse -q --verify "$drain_commit^{commit}" >/dev/null 2>&1; then
  rm -rf build/perf-before
  mkdir -p build/perf-before/src
  git archive "$drain_commit^" | tar -x -C build/perf-before/src
  cmake -S build/perf-before/src -B build/perf-before/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DKELNF_WARNINGS_AS_ERRORS=ON -DKELNF_BUILD_TESTS=OFF -DKELNF_BUILD_BENCHES=OFF \
    -DKELNF_BUILD_TOOLS=OFF >/dev/null
  cmake --build build/perf-before/build -j2 --target kelnf orbkit
  before_library=build/perf-before/build/lib/libkelnf.so
  git rev-parse --short "$drain_commit^" >"$results/before-commit.txt"
else
  echo "No git history with $drain_commit here: the noisy-line case runs on this tree's driver alone"
fi
built=$(date +%s)
# How long threads waited for a core while the benchmarks ran: other work on the machine.
cat /proc/pressure/cpu >"$results/pressure-start.txt" 2>/dev/null || true

run() { # name command...: runs one benchmark, its output shown and kept, and times it
  local name=$1
  shift
  echo "== $name"
  local from=$(date +%s)
  "$@" 2>&1 | tee "$results/$name.log" || echo "$name failed: the report shows what it has" >&2
  echo "$name $(($(date +%s) - from))" >>"$results/durations.txt"
}

# The Google Benchmark programs, shortened where an iteration waits on a line or a tick.
run operations "$bin/kelnf_operations_bench" --benchmark_format=json --benchmark_out="$results/operations.json" \
  --benchmark_out_format=json
run serial "$bin/kelnf_serial_bench" --benchmark_min_time=0.2 --benchmark_out="$results/serial.json" \
  --benchmark_out_format=json
run receive_thread "$bin/kelnf_receive_thread_bench" --benchmark_min_time=0.5 \
  --benchmark_out="$results/receive_thread.json" --benchmark_out_format=json
run idle "$bin/kelnf_idle_bench" --benchmark_out="$results/idle.json" --benchmark_out_format=json
run allocation "$bin/kelnf_allocation_tests" --gtest_output="json:$results/allocation.json"

# The line and scale benchmarks.
run line_rates "$bin/kelnf_line_bench" rates --json "$results/line_rates.json"
# A burst long enough (5000 records, most of a second) that its CPU per record is not one moment's.
run noisy_after "$bin/kelnf_line_bench" noisy --burst 5000 --label after --json "$results/noisy_after.json"
if [ -n "$before_library" ]; then
  run noisy_before "$bin/kelnf_line_bench" noisy --burst 5000 --label before --library "$before_library" \
    --json "$results/noisy_before.json"
fi
run scale_idle "$bin/kelnf_scale_bench" idle --json "$results/scale_idle.json"
run scale_stream "$bin/kelnf_scale_bench" stream --json "$results/scale_stream.json"
# A whole site in one kelhost serve: 1 to 64 panels streaming, its journal and a Modbus client.
run site "$bin/kelnf_site_bench" --json "$results/site.json"
# The pseudo-terminal alone, with no driver: the floor under the line benchmark's latency.
run pty_delivery "$bin/kelnf_pty_delivery_bench"
run pty_delivery_9600 "$bin/kelnf_pty_delivery_bench" --baud 9600 --bytes 10000
# A site on MQTT: a broker, one serve with 64 panels, a subscriber.
run mqtt "$bin/kelnf_mqtt_bench" --json "$results/mqtt.json"
cat /proc/pressure/cpu >"$results/pressure-end.txt" 2>/dev/null || true
echo "build $((built - started))" >>"$results/durations.txt"
echo "runs $(($(date +%s) - built))" >>"$results/durations.txt"

# Debian's python3, not another one earlier on PATH, writes the report.
/usr/bin/python3 tools/performance_report.py --results "$results" --docs "$docs"
echo "Report: $docs/performance.md (build $((built - started)) s, benchmarks $(($(date +%s) - built)) s)"
