#!/usr/bin/env bash
# Every benchmark in one command, and docs/performance.md regenerated from what they measured:
# installs what they need (as root, from Debian's archive), builds them optimised into
# build/bench (the bench preset), builds the driver as it was before a receive pass drained
# every waiting frame (from git history, into build/perf-before) for the noisy-line case side
# by side, runs the Google Benchmark programs, the allocation test, the line, scale, site,
# Modbus, MQTT, operators' page and BACnet/IP benchmarks, and writes the report with its plots.
# Each benchmark's JSON holds its own parameters; the run adds what it knows (the commit, the
# build's flags, each program's command, seconds and load average) in run.json. The results are kept in
# docs/performance/results, and the report is made from them alone.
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
    sed -n '2,13s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  *)
    echo "run-benchmarks.sh: unknown option $1 (--no-docs, --help)" >&2
    exit 64
    ;;
esac

# The commit whose parent still took one frame a pass.
drain_commit=9aa85e1

# The report names one commit: the tree measured must be that commit, nothing changed beside it.
if [ "$docs" = docs ] && [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "run-benchmarks.sh: the tree has changes not committed; commit them first, or use --no-docs" >&2
  exit 65
fi

bash tools/install-packages.sh cmake ninja-build g++ pkg-config libgtest-dev libbenchmark-dev libcli11-dev \
  libncurses-dev libsqlite3-dev libmodbus-dev libtomlplusplus-dev libsystemd-dev libmosquitto-dev libsodium-dev libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev mosquitto \
  gnuplot-nox python3 chromium
# The operators' page's benchmark runs in chromium through playwright-core, as its tests do.
command -v npm >/dev/null 2>&1 || bash tools/install-packages.sh nodejs npm
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix tests/web --no-audit --no-fund --loglevel=error
# The BACnet/IP benchmark's client, as the tests pin it.
npm ci --prefix tests/bacnet --no-audit --no-fund --loglevel=error

# A string as a JSON string: the commands and names here hold no control characters.
json_string() {
  local text=${1//\\/\\\\}
  printf '"%s"' "${text//\"/\\\"}"
}
load_average() { # the three load averages as a JSON array
  local one five fifteen _
  read -r one five fifteen _ </proc/loadavg
  printf '[%s, %s, %s]' "$one" "$five" "$fifteen"
}
pressure() { # the "some" line of the CPU pressure, or nothing
  json_string "$(head -n 1 /proc/pressure/cpu 2>/dev/null || true)"
}
cache_value() { # build folder, variable: its value in that build's CMake cache
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt" 2>/dev/null | head -n 1
}
build_record() { # build folder: how it was configured, as a JSON object
  local compiler
  compiler=$(cache_value "$1" CMAKE_CXX_COMPILER)
  printf '{"build_type": %s, "c_flags": %s, "cxx_flags": %s, "compiler": %s}' \
    "$(json_string "$(cache_value "$1" CMAKE_BUILD_TYPE)")" \
    "$(json_string "$(cache_value "$1" CMAKE_C_FLAGS) $(cache_value "$1" CMAKE_C_FLAGS_RELEASE)")" \
    "$(json_string "$(cache_value "$1" CMAKE_CXX_FLAGS) $(cache_value "$1" CMAKE_CXX_FLAGS_RELEASE)")" \
    "$(json_string "$("${compiler:-c++}" --version 2>/dev/null | head -n 1)")"
}

started=$(date +%s)
started_utc=$(date -u +%Y-%m-%dT%H:%M:%SZ)
load_start=$(load_average)
# The commit measured, as the tree was when the run began.
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
changed=false
[ -z "$(git status --porcelain --untracked-files=no 2>/dev/null)" ] || changed=true

cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target kelnf orbkit kelnf_operations_bench kelnf_serial_bench \
  kelnf_receive_thread_bench kelnf_idle_bench kelnf_line_bench kelnf_scale_bench kelnf_pty_delivery_bench \
  kelnf_allocation_tests kelhost kelnf_site_bench kelnf_modbus_bench kelnf_mqtt_bench
bin=build/bench/bin
results=build/bench/results
rm -rf "$results"
mkdir -p "$results/runs"

# The driver before the drain, built with the bench preset's options. Only the two libraries:
# the line benchmark of this tree loads them.
before_library=
before_commit=
if git rev-parse -q --verify "$drain_commit^{commit}" >/dev/null 2>&1; then
  rm -rf build/perf-before
  mkdir -p build/perf-before/src
  git archive "$drain_commit^" | tar -x -C build/perf-before/src
  cmake -S build/perf-before/src -B build/perf-before/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="$(cache_value build/bench CMAKE_C_FLAGS_RELEASE)" \
    -DCMAKE_CXX_FLAGS_RELEASE="$(cache_value build/bench CMAKE_CXX_FLAGS_RELEASE)" \
    -DKELNF_WARNINGS_AS_ERRORS=ON -DKELNF_BUILD_TESTS=OFF -DKELNF_BUILD_BENCHES=OFF \
    -DKELNF_BUILD_TOOLS=OFF >/dev/null
  cmake --build build/perf-before/build -j2 --target kelnf orbkit
  before_library=build/perf-before/build/lib/libkelnf.so
  before_commit=$(git rev-parse --short "$drain_commit^")
else
  echo "No git history with $drain_commit here: the noisy-line case runs on this tree's driver alone"
fi
built=$(date +%s)
# How long threads waited for a core while the benchmarks ran: other work on the machine.
pressure_start=$(pressure)

run() { # name command...: runs one benchmark, its output shown and kept, and records the run
  local name=$1
  shift
  echo "== $name"
  local from load_before status
  from=$(date +%s)
  load_before=$(load_average)
  set +e
  "$@" 2>&1 | tee "$results/$name.log"
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 0 ] || echo "$name failed (exit $status): the report shows what it has" >&2
  printf '{"name": %s, "command": %s, "started": %s, "seconds": %d, "load_start": %s, "load_end": %s, "exit_status": %d}\n' \
    "$(json_string "$name")" "$(json_string "$*")" "$(json_string "$(date -u -d "@$from" +%Y-%m-%dT%H:%M:%SZ)")" \
    $(($(date +%s) - from)) "$load_before" "$(load_average)" "$status" >"$results/runs/$name.json"
}

# The Google Benchmark programs, shortened where an iteration waits on a line or a tick.
run operations "$bin/kelnf_operations_bench" --benchmark_out="$results/operations.json" --benchmark_out_format=json
run serial "$bin/kelnf_serial_bench" --benchmark_min_time=0.2 --benchmark_out="$results/serial.json" \
  --benchmark_out_format=json
run receive_thread "$bin/kelnf_receive_thread_bench" --benchmark_min_time=0.5 \
  --benchmark_out="$results/receive_thread.json" --benchmark_out_format=json
run idle "$bin/kelnf_idle_bench" --benchmark_out="$results/idle.json" --benchmark_out_format=json
# What serve's look costs through the loaded driver, and a Modbus client's read of every register.
run modbus "$bin/kelnf_modbus_bench" --benchmark_min_time=0.5 --benchmark_out="$results/modbus.json" \
  --benchmark_out_format=json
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
run pty_delivery "$bin/kelnf_pty_delivery_bench" --json "$results/pty_delivery.json"
run pty_delivery_9600 "$bin/kelnf_pty_delivery_bench" --baud 9600 --bytes 10000 --json "$results/pty_delivery_9600.json"
# A site on MQTT: a broker, one serve with 64 panels, a subscriber.
run mqtt "$bin/kelnf_mqtt_bench" --json "$results/mqtt.json"
run web node benches/web_bench.mjs --kelhost "$bin/kelhost" --panelsim "$bin/panelsim" --page tools/kelhost/web/page \
  --json "$results/web.json"
# A site on BACnet/IP: one serve, its panel, the BACnet client of the tests as the BMS.
run bacnet node benches/bacnet_bench.mjs --kelhost "$bin/kelhost" --panelsim "$bin/panelsim" --json "$results/bacnet.json"
finished=$(date +%s)

# What the run knows of itself, beside the benchmarks' own parameters.
{
  printf '{"commit": %s, "changed_beside_commit": %s, "before_commit": %s, "drain_commit": %s,\n' \
    "$(json_string "$commit")" "$changed" "$(json_string "$before_commit")" "$(json_string "$drain_commit")"
  printf ' "started": %s, "finished": %s, "build_seconds": %d, "runs_seconds": %d,\n' "$(json_string "$started_utc")" \
    "$(json_string "$(date -u -d "@$finished" +%Y-%m-%dT%H:%M:%SZ)")" $((built - started)) $((finished - built))
  printf ' "machine": {"model": %s, "cores": %d, "kernel": %s},\n' \
    "$(json_string "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)")" "$(nproc)" \
    "$(json_string "$(uname -r)")"
  printf ' "build": %s,\n' "$(build_record build/bench)"
  printf ' "before_build": %s,\n' "$([ -n "$before_library" ] && build_record build/perf-before/build || echo null)"
  printf ' "load_start": %s, "load_end": %s, "pressure_start": %s, "pressure_end": %s,\n' "$load_start" \
    "$(load_average)" "$pressure_start" "$(pressure)"
  printf ' "runs": [\n'
  first=true
  for name in operations serial receive_thread idle modbus allocation line_rates noisy_after noisy_before \
    scale_idle scale_stream site pty_delivery pty_delivery_9600 mqtt; do
    [ -f "$results/runs/$name.json" ] || continue
    $first || printf ',\n'
    first=false
    printf '  %s' "$(cat "$results/runs/$name.json")"
  done
  printf '\n]}\n'
} >"$results/run.json"

# The results the report is made from: the JSON of every benchmark and of the run, kept in the
# repository beside the report, so that the report can be checked against them.
stored=$results
if [ "$docs" = docs ]; then
  stored=docs/performance/results
  rm -rf "$stored"
  mkdir -p "$stored"
  cp "$results"/*.json "$stored/"
fi
# Debian's python3, not another one earlier on PATH, writes the report.
/usr/bin/python3 tools/performance_report.py --results "$stored" --docs "$docs"
echo "Report: $docs/performance.md from $stored (build $((built - started)) s, benchmarks $((finished - built)) s)"
