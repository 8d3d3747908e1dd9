#!/usr/bin/env python3
"""Writes docs/performance.md and its plots from the results of one run of tools/run-benchmarks.sh.

    performance_report.py --results docs/performance/results --docs docs [--no-plots]

Reads the JSON of every benchmark and the run's own record (run.json: the commit, the build,
each program's command, seconds and load average), puts each target beside what was measured,
draws the plots with gnuplot (tools/performance_plots.gp) unless --no-plots, and takes the
explanations from docs/performance-notes.md, filling its {{name}} figures from the results.
Everything it writes comes from the results and this file: nothing from the machine or the
tree it runs in, so the same results always make the same report.
"""
import argparse
import difflib
import json
import os
import re
import subprocess
import sys
import tempfile

TOOLS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TOOLS)

# The operations benchmark's pairs: the driver's path and its floor, matched by the start of
# the benchmark's name, so arguments or suffixes added to a name still match. The one place
# that knows those names.
OPERATION_PAIRS = [
    ("operation 5, read a point word", "Read_KelMain", "Read_CallReadingTheWordOnly"),
    ("operation 5 against the inline read", "Read_KelMain", "Read_DirectArrayRead"),
    ("operation 7, write a point word", "Write_KelMain", "Write_DirectAtomicOr"),
    ("operation 3, check an address", "CheckAddress_KelMain", "CheckAddress_BareDigits"),
    ("a record interpreted", "Record_Interpret", "Record_Copy"),
    ("the G summary", "Summary_ImageSummary", "Summary_PlainWalk"),
]
OPERATION_5 = OPERATION_PAIRS[0]

BURST_TARGET = 670.0
IDLE_TARGET = 1.25
IDLE_TARGET_INSTANCES = 64
CPU_TARGET = 1 / 1000
OP5_TARGET = 2.0
# The event feed: the receive thread's CPU per record with a ring attached, over none, both
# measured in one benchmark on bursts given to each in turn.
FEED_BENCHMARK = "BM_RecordCpu_RingBesideNone"
FEED_TARGET = 1.05
# A whole site in one serve: the journal writer's capacity over the lines' combined record rate
# (a floor), and serve's CPU per panel at the most panels over one panel alone (a ceiling).
SITE_JOURNAL_TARGET = 10.0
SITE_CPU_TARGET = 1.25
# MQTT: a record's event at a subscriber, p99, within its line time plus one look period of
# serve; and events a second through one serve with every panel streaming, at least this share
# of the lines' combined record rate, none lost.
MQTT_STREAM_TARGET = 0.95
# The operators' page: a record's row in the browser, p99, within its line time plus one look
# period; 200 live pages on one serve, one never reading: every reading page has every message,
# the last within one look period of the first, at most this many bytes of serve's memory a page;
# and 64 panels of 1000 points each in the list: the page's first render and an update within
# these.
WEB_PAGE_BYTES_TARGET = 64 * 1024
WEB_FIRST_RENDER_TARGET_MS = 5000
WEB_UPDATE_TARGET_MS = 1000
# BACnet/IP: a BMS reads every point of a panel within one look period.
BACNET_READ_TARGET = "one look period"
# Counters of the Google Benchmark programs shown beside their times.
SHOWN_COUNTERS = ("tick_ms", "driver_core_percent_per_thread", "floor_core_percent_per_thread", "ratio_to_floor",
                  "cpu_us_per_record_none", "cpu_us_per_record_ring", "ratio_ring_to_none", "median_round_ratio")
# Every result file of a run, without its .json; run.json is the run's own record.
RESULTS = ["operations", "serial", "receive_thread", "idle", "modbus", "allocation", "line_rates", "noisy_after",
           "noisy_before", "scale_idle", "scale_stream", "site", "pty_delivery", "pty_delivery_9600", "mqtt", "web",
           "bacnet"]
# The Google Benchmark programs among them.
GOOGLE_BENCHMARKS = ("operations", "serial", "receive_thread", "idle", "modbus")
# kelnf_modbus_bench: serve's look at the whole image, and a client's read of every input register.
MODBUS_LOOK = "Look_WholeImageThroughKelMain"
MODBUS_READ = "Modbus_ReadAllInputRegisters"
MODBUS_READ_STALLED = "Modbus_ReadAllInputRegistersBesideAStalledClient"


def load(results, name):
    path = os.path.join(results, name)
    if not os.path.exists(path):
        return None
    with open(path) as file:
        try:
            return json.load(file)
        except json.JSONDecodeError:
            return None


def text_of(path, default=""):
    try:
        with open(path) as file:
            return file.read().strip()
    except OSError:
        return default


def benchmark_time(report, prefix, exact=False):
    """Real time in ns of the first benchmark whose name starts with `prefix` (with `exact`, whose
    name is `prefix` or `prefix` and its arguments after a slash)."""
    if not report:
        return None
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    for entry in report.get("benchmarks", []):
        name = entry["name"]
        matches = name == prefix or name.startswith(prefix + "/") if exact else name.startswith(prefix)
        if matches and entry.get("run_type", "iteration") == "iteration":
            return entry["real_time"] * scale[entry.get("time_unit", "ns")]
    return None


def benchmark_entry(report, prefix):
    """The first iteration entry whose name starts with `prefix`, counters and all."""
    for entry in (report or {}).get("benchmarks", []):
        if entry["name"].startswith(prefix) and entry.get("run_type", "iteration") == "iteration":
            return entry
    return None


def idle_side_by_side(data):
    """kelnf_idle_bench's entry at the target's number of instances, counters and all."""
    return benchmark_entry(data["idle"], f"QuietLines_ReceiveThreadsBesideTimedWaitFloor/{IDLE_TARGET_INSTANCES}/")


def paced_at_burst_rate(data):
    """The paced line's run at the burst's rate and tick, if the rates benchmark ran one."""
    after = data["noisy_after"] or {}
    baud, tick = after.get("burst", {}).get("baud"), after.get("tick_ms")
    for r in (data["line_rates"] or {}).get("runs", []):
        if r["baud"] == baud and r["tick_ms"] == tick:
            return r
    return None


def feed_measured(data):
    """The feed benchmark's entry, if it ran to the end (a skipped one carries no counters)."""
    entry = benchmark_entry(data["receive_thread"], FEED_BENCHMARK)
    if entry and not entry.get("error_occurred") and entry.get("cpu_us_per_record_none"):
        return entry
    return None


def fmt(value, digits=3):
    if value is None:
        return "n/a"
    if value == 0:
        return "0"
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.{digits}g}"


def verdict(met):
    if met is None:
        return "not measured"
    return "met" if met else "**missed**"


def targets(data):
    """Each target: what it asks, what was measured, the ratio to the target, met or not."""
    rows = []
    rates = (data["line_rates"] or {}).get("runs", [])
    if rates:
        sent = sum(r["records_sent"] for r in rates)
        lost = sum(r["records_sent"] - r["records_seen"] for r in rates)
        paused = sum(r.get("lost_after_slow_send", 0) for r in rates)
        stray = sum(r["stray_share"] for r in rates) / len(rates)
        rows.append((f"No record lost at any rate up to {max(r['baud'] for r in rates)} with stray bytes among the "
                     f"records ({stray * 100:.0f} % of the line's bytes)",
                     f"{lost} lost of {sent} (every rate and tick)" +
                     (f"; {paused} of them sent with a pause longer than the read timeout inside (a slow send)"
                      if lost else ""), f"{lost}/{sent}", lost == 0))
        worst = max(rates, key=lambda r: r["latency_p99_seconds"] / (r["record_line_seconds"] + r["tick_ms"] / 1000))
        ratio = worst["latency_p99_seconds"] / (worst["record_line_seconds"] + worst["tick_ms"] / 1000)
        rows.append(("p99 latency within the record's line time plus one tick",
                     f"worst: {worst['latency_p99_seconds'] * 1e3:.2f} ms at {worst['baud']} baud, tick "
                     f"{worst['tick_ms']} ms, against {(worst['record_line_seconds'] * 1e3 + worst['tick_ms']):.1f} ms",
                     f"{ratio:.3f}", ratio <= 1))
    else:
        rows.append(("No record lost at any rate with stray bytes", "n/a", "n/a", None))
        rows.append(("p99 latency within the record's line time plus one tick", "n/a", "n/a", None))
    stream = (data["scale_stream"] or {}).get("rows", [])
    if stream:
        sent = sum(r["records_sent"] for r in stream)
        lost = sum(r["records_sent"] - r["records_seen"] for r in stream)
        paused = sum(r.get("lost_after_slow_send", 0) for r in stream)
        rows.append((f"No record lost with {len(stream)} instances streaming at once",
                     f"{lost} lost of {sent}" + (f"; {paused} of them after a slow send" if lost else ""),
                     f"{lost}/{sent}", lost == 0))
    else:
        rows.append(("No record lost with many instances streaming at once", "n/a", "n/a", None))
    rows.extend(site_targets(data))
    after = data["noisy_after"]
    if after:
        stray = after["behind_stray_bytes"]
        ticks = stray["latency_max_ticks"] if stray["records_seen"] == stray["trials"] else float("inf")
        rows.append((f"A record behind {stray['stray_bytes']} stray bytes visible within one tick of its last byte",
                     f"max {stray['latency_max_seconds'] * 1e3:.2f} ms, tick {after['tick_ms']} ms",
                     f"{ticks:.3f}", ticks <= 1))
        burst = after["burst"]
        rate = burst["records_per_second"] if burst["records_seen"] == burst["records_sent"] else 0
        rows.append((f"A burst of {burst['records_sent']} records drains at {BURST_TARGET:.0f} records/s or more",
                     f"{rate:,.0f} records/s", f"{rate / BURST_TARGET:.2f}", rate >= BURST_TARGET))
    else:
        rows.append(("A record behind stray bytes visible within one tick", "n/a", "n/a", None))
        rows.append((f"A burst drains at {BURST_TARGET:.0f} records/s or more", "n/a", "n/a", None))
    r = idle_side_by_side(data)
    if r and "tick_ms" in r:
        rows.append((f"Idle CPU per instance within {IDLE_TARGET}x the bare timed-wait floor "
                     f"({IDLE_TARGET_INSTANCES} instances, tick {r['tick_ms']:.0f} ms, both at once)",
                     f"{r['driver_core_percent_per_thread']:.4f} % of a core, floor "
                     f"{r['floor_core_percent_per_thread']:.4f} %: {r['ratio_to_floor']:.2f}x",
                     f"{r['ratio_to_floor'] / IDLE_TARGET:.2f}", r["ratio_to_floor"] <= IDLE_TARGET))
    else:
        rows.append((f"Idle CPU per instance within {IDLE_TARGET}x the floor ({IDLE_TARGET_INSTANCES} instances)",
                     "n/a", "n/a", None))
    # The driver's own work per record is what a record costs with no tick between records (the
    # burst); on the paced line the receive thread's CPU also holds the host library's timed
    # waits and a wake for each stretch of bytes, shown beside it.
    burst = (after or {}).get("burst", {})
    if burst.get("records_seen") and "record_line_seconds" in burst:
        line_time = burst["record_line_seconds"]
        ratio = burst["cpu_per_record_seconds"] / line_time
        fastest = paced_at_burst_rate(data)
        paced = (f"; on the paced line at tick {fastest['tick_ms']} ms the receive thread uses "
                 f"{fastest['cpu_per_record_seconds'] * 1e6:.1f} us a record, its timed waits included"
                 if fastest else "")
        rows.append((f"Driver CPU per record below 1/1000 of its line time at {burst['baud']}",
                     f"{burst['cpu_per_record_seconds'] * 1e6:.1f} us a record in the burst against "
                     f"{line_time * 1e6 * CPU_TARGET:.1f} us" + paced,
                     f"{ratio / CPU_TARGET:.2f}", ratio < CPU_TARGET))
    else:
        rows.append(("Driver CPU per record below 1/1000 of its line time", "n/a", "n/a", None))
    feed = feed_measured(data)
    if feed:
        ratio = feed["ratio_ring_to_none"]
        rows.append((f"Receive thread CPU per record with the event feed's ring attached within {FEED_TARGET}x of "
                     "none (bursts given to both in turn)",
                     f"{feed['cpu_us_per_record_ring']:.2f} us a record with the ring against "
                     f"{feed['cpu_us_per_record_none']:.2f} us with none: {ratio:.3f}x (median of the rounds' "
                     f"ratios {feed['median_round_ratio']:.3f}x)", f"{ratio / FEED_TARGET:.2f}", ratio <= FEED_TARGET))
    else:
        rows.append((f"Receive thread CPU per record with the event feed's ring attached within {FEED_TARGET}x of none",
                     f"no benchmark named {FEED_BENCHMARK} ran to its end", "n/a", None))
    read = benchmark_time(data["operations"], OPERATION_5[1])
    floor = benchmark_time(data["operations"], OPERATION_5[2])
    if read and floor:
        rows.append((f"Operation 5 within {OP5_TARGET:.0f}x a direct read of the word through the same call",
                     f"{read:.2f} ns against {floor:.2f} ns: {read / floor:.1f}x",
                     f"{read / floor / OP5_TARGET:.2f}", read / floor <= OP5_TARGET))
    else:
        rows.append(("Operation 5 within 2x the direct array read",
                     f"no benchmark named {OPERATION_5[1]}* and {OPERATION_5[2]}*", "n/a", None))
    allocation = data["allocation"]
    if allocation:
        tests, failures = allocation.get("tests", 0), allocation.get("failures", 0) + allocation.get("errors", 0)
        rows.append(("No heap allocation in the host's repeated operations and the receive thread's passes",
                     f"allocation test: {tests - failures} of {tests} cases passed", f"{failures} failed",
                     failures == 0 and tests > 0))
    else:
        rows.append(("No heap allocation", "allocation test did not run", "n/a", None))
    rows.extend(mqtt_targets(data))
    rows.extend(web_targets(data))
    rows.extend(bacnet_targets(data))
    return rows


def bacnet_targets(data):
    """BACnet/IP's rows: a record to the BMS's COV notification, and a panel read by ReadPropertyMultiple."""
    bacnet = data.get("bacnet") or {}
    latency, read = bacnet.get("latency"), bacnet.get("read")
    rows = []
    what = "BACnet/IP: p99 from a record's last byte to the client's COV notification within its line time plus one look period"
    rows.append(line_latency_row(what, latency))
    what = ("BACnet/IP: every point's present value of a 1000-point panel read by ReadPropertyMultiple within one "
            "look period (time per object beside a Modbus read of the same words)")
    if read and read.get("bacnet_round_ms"):
        poll = (latency or {}).get("poll_ms", 50)
        ratio = read["bacnet_round_ms"] / poll
        rows.append((what, f"{read['bacnet_round_ms']:.1f} ms for 1000 objects, {read['bacnet_us_per_object']:.2f} us "
                           f"an object; Modbus {read['modbus_us_per_word']:.2f} us a word ({read['ratio']:.1f}x)",
                     f"{ratio:.2f}", ratio <= 1))
    else:
        rows.append((what, "n/a", "n/a", None))
    return rows


def bacnet_section(data):
    """The report's section on BACnet/IP, if its benchmark ran: its lines."""
    bacnet = data.get("bacnet") or {}
    latency, read = bacnet.get("latency"), bacnet.get("read")
    if not (latency and read):
        return []
    lines = ["## BACnet/IP\n"]
    lines.append("`benches/bacnet_bench.mjs`: `kelhost serve --config` with a `[bacnet]` table, its panel played by "
                 "`panelsim` on a pseudo-terminal, and the BACnet client of the tests (`@bacnet-js/client`) as the "
                 f"BMS. *COV*: the client subscribes to {latency['records']} points, then the panel sends an alarm on "
                 f"each at {latency['baud']} baud, one to three look periods apart; the client notes the wall-clock "
                 "time of each point's first notification in alarm, and the journal gives the time each record's "
                 "last byte came (the driver's stamp): the delay is the difference. *Read*: the panel's 1000 points' "
                 f"present values by ReadPropertyMultiple, {read['objects_per_request']} objects a request (what one "
                 "1476-octet request holds, with room), then the same 1000 words as Modbus input registers, "
                 f"{read['registers_per_request']} a request, from the same serve on one connection; the median of "
                 f"{read['rounds']} rounds each.\n")
    lines.append(table(["Run", "What", "p50 / median", "p99 / max", "Against"], [
        ("COV", f"{latency['seen']} of {latency['records']} notifications", f"{latency['p50_ms']:.0f} ms",
         f"{latency['p99_ms']:.0f} ms / {latency['max_ms']:.0f} ms",
         f"line {latency['line_ms']:.1f} ms + look {latency['poll_ms']} ms"),
        ("read", "1000 present values", f"{read['bacnet_round_ms']:.2f} ms ({read['bacnet_us_per_object']:.2f} us an object)",
         "", f"Modbus {read['modbus_round_ms']:.2f} ms ({read['modbus_us_per_word']:.2f} us a word), "
             f"{read['ratio']:.1f}x"),
    ]) + "\n")
    return lines


def line_latency_row(what, latency):
    """A target row for a record's last byte to what an output's client sees, against its line time plus one look."""
    if not (latency and latency.get("seen")):
        return (what, "n/a", "n/a", None)
    ceiling = latency["line_ms"] + latency["poll_ms"]
    ratio = latency["p99_ms"] / ceiling
    return (what, f"p50 {latency['p50_ms']:.0f} ms, p99 {latency['p99_ms']:.0f} ms at {latency['baud']} baud, "
                  f"look every {latency['poll_ms']} ms, against {ceiling:.1f} ms; {latency['seen']} of "
                  f"{latency['records']} seen", f"{ratio:.2f}", ratio <= 1 and latency["seen"] == latency["records"])


def web_targets(data):
    """The operators' page's rows: a record's row in the browser, 200 live pages, a site of 64,000 rows."""
    web = data.get("web") or {}
    latency, clients, render = web.get("latency"), web.get("clients"), web.get("render")
    rows = []
    what = "Page: p99 from a record's last byte to its row in the browser within its line time plus one look period"
    rows.append(line_latency_row(what, latency))
    what = ("Page: 200 live pages on one serve, one never reading: every reading page has every message, the last "
            "within one look period of the first")
    if clients and clients.get("messages"):
        poll = (latency or {}).get("poll_ms", 50)
        ratio = clients["spread_p99_ms"] / poll
        rows.append((what, f"p99 spread {clients['spread_p99_ms']:.0f} ms over {clients['messages']} messages to "
                           f"{clients['reading']} pages; {clients['missing']} missing", f"{ratio:.2f}",
                     ratio <= 1 and clients["missing"] == 0))
        ratio = clients["bytes_per_client"] / WEB_PAGE_BYTES_TARGET
        rows.append((f"Page: serve's memory at most {WEB_PAGE_BYTES_TARGET // 1024} KiB a live page",
                     f"{clients['bytes_per_client'] / 1024:.1f} KiB a page ({clients['rss_none'] / 1048576:.1f} MiB "
                     f"with none, {clients['rss_clients'] / 1048576:.1f} MiB with {clients['clients']})",
                     f"{ratio:.2f}", ratio <= 1))
    else:
        rows.append((what, "n/a", "n/a", None))
    what = (f"Page: 64 panels of 1000 points in the list, first render within {WEB_FIRST_RENDER_TARGET_MS / 1000:.0f} s "
            f"and an update within {WEB_UPDATE_TARGET_MS / 1000:.0f} s in chromium")
    if render and render.get("complete"):
        ratio = max(render["first_render_ms"] / WEB_FIRST_RENDER_TARGET_MS, render["update_max_ms"] / WEB_UPDATE_TARGET_MS)
        rows.append((what, f"{render['rows']:,} rows: first render {render['first_render_ms'] / 1000:.2f} s, update "
                           f"p50 {render['update_p50_ms']:.0f} ms, at most {render['update_max_ms']:.0f} ms",
                     f"{ratio:.2f}", ratio <= 1))
    else:
        rows.append((what, "n/a", "n/a", None))
    return rows


def web_section(data):
    """The report's section on the operators' page, if its benchmark ran: its lines."""
    web = data.get("web") or {}
    latency, clients, render = web.get("latency"), web.get("clients"), web.get("render")
    if not (latency and clients and render):
        return []
    lines = ["## The operators' page\n"]
    lines.append("`benches/web_bench.mjs`: `kelhost serve --config` with a `[web]` table, its panels played by "
                 "`panelsim` on pseudo-terminals, and Debian's chromium driven by playwright-core. *Latency*: "
                 f"{latency['records']} alarms on one panel at {latency['baud']} baud, each on a new point, a pause "
                 "of one to three look periods apart; a logged-in page notes the wall-clock time each row first "
                 "shows, and the journal gives the time each record's last byte came (the driver's stamp): the "
                 "delay is the difference. *Live pages*: four panels each send ten alarms a second (50 points, each "
                 f"record a new label) for {clients['window_s']:.0f} s with no page open, then again with "
                 f"{clients['reading']} pages reading the live stream in the benchmark and one that asks for it and "
                 "never reads a byte; serve's CPU time and resident memory come from /proc, and each message's "
                 "spread is from the first reading page that has it to the last. *Render*: 64 panels, each "
                 "sending an alarm on each of its 1000 points at once; once serve's pictures hold all 64,000 rows, "
                 "the page is loaded again and timed from the navigation's start until every row is counted and "
                 "the first are drawn (a group draws its first 500 until the user asks for all), then five troubles "
                 "on points in alarm, each timed from its step to its row.\n")
    lines.append(table(["Run", "What", "p50", "p99 / max", "Against"], [
        ("latency", f"{latency['seen']} of {latency['records']} rows", f"{latency['p50_ms']:.0f} ms",
         f"{latency['p99_ms']:.0f} ms / {latency['max_ms']:.0f} ms",
         f"line {latency['line_ms']:.1f} ms + look {latency['poll_ms']} ms"),
        ("live pages", f"{clients['messages']} messages to {clients['reading']} reading pages",
         f"{clients['spread_p50_ms']:.0f} ms spread", f"{clients['spread_p99_ms']:.0f} ms spread",
         f"one look period, {latency['poll_ms']} ms"),
        ("render", f"{render['rows']:,} rows in {render['panels']} panels", f"update {render['update_p50_ms']:.0f} ms",
         f"update {render['update_max_ms']:.0f} ms; first render {render['first_render_ms']:.0f} ms",
         f"{WEB_UPDATE_TARGET_MS} ms; {WEB_FIRST_RENDER_TARGET_MS} ms"),
    ]) + "\n")
    lines.append(f"Serve's CPU over the {clients['window_s']:.0f} s window: {clients['cpu_s_none']:.2f} s with no page, "
                 f"{clients['cpu_s_clients']:.2f} s with {clients['clients']} ({clients['cpu_ratio']:.2f}x); resident "
                 f"memory {clients['rss_none'] / 1048576:.1f} MiB with none and {clients['rss_clients'] / 1048576:.1f} "
                 f"MiB with {clients['clients']}, {clients['bytes_per_client'] / 1024:.1f} KiB a page.\n")
    return lines


def mqtt_targets(data):
    """The MQTT rows: a record's event at a subscriber, and one serve with every panel streaming."""
    mqtt = data.get("mqtt") or {}
    latency, stream = mqtt.get("latency"), mqtt.get("stream")
    rows = []
    if latency and latency.get("seen"):
        ceiling = latency["line_ms"] + latency["poll_ms"]
        ratio = latency["p99_ms"] / ceiling
        rows.append(("MQTT: p99 from a record's last byte to a subscriber within its line time plus one look period",
                     f"p50 {latency['p50_ms']:.1f} ms ({latency['p50_over_line']:.2f}x the line time), p99 "
                     f"{latency['p99_ms']:.1f} ms ({latency['p99_over_line']:.2f}x) at {latency['baud']} baud, look "
                     f"every {latency['poll_ms']} ms, against {ceiling:.1f} ms; {latency['seen']} of "
                     f"{latency['records']} seen", f"{ratio:.2f}", ratio <= 1 and latency["seen"] == latency["records"]))
    else:
        rows.append(("MQTT: p99 from a record's last byte to a subscriber within its line time plus one look period",
                     "n/a", "n/a", None))
    if stream and stream.get("line_records_per_second"):
        ratio = stream["ratio_to_lines"] / MQTT_STREAM_TARGET
        lost = stream["sent"] - stream["events"]
        rows.append((f"MQTT: one serve carries {stream['panels']} panels streaming at {stream['baud']} baud, at least "
                     f"{MQTT_STREAM_TARGET} of the lines' combined record rate, none lost",
                     f"{stream['events_per_second']:,.0f} events/s against {stream['line_records_per_second']:,.0f} "
                     f"records/s ({stream['ratio_to_lines']:.3f}x); {lost} lost of {stream['sent']}, "
                     f"{stream['duplicates']} duplicates", f"{ratio:.2f}", ratio >= 1 and lost == 0))
    else:
        rows.append((f"MQTT: one serve carries every panel streaming, at least {MQTT_STREAM_TARGET} of "
                     "the lines' combined record rate, none lost", "n/a", "n/a", None))
    return rows


def site_runs(data):
    return [r for r in (data["site"] or {}).get("runs", []) if r.get("started")]


def site_drain(data):
    """The site run whose journal drain was measured, if one was."""
    for r in site_runs(data):
        if r.get("drain", {}).get("measured"):
            return r
    return None


def site_targets(data):
    """No record lost in any site run, the journal writer's headroom and serve's CPU per panel."""
    rows = []
    runs = site_runs(data)
    most = max((r["panels"] for r in runs), default=0)
    if runs:
        sent = sum(r["records_sent"] for r in runs)
        lost = sum(r["records_lost"] for r in runs)
        gaps = sum(r["sequence_gaps"] + r["lost_rows"] for r in runs)
        cut = sum(r["cut_rows"] for r in runs)
        late = sum(r["late_writes"] for r in runs)
        hung = [r["panels"] for r in runs if not r["stopped_in_time"]]
        rows.append((f"No record lost with {most} panels streaming into one serve: each panel's records in the "
                     "journal against those its line sent",
                     f"{lost} lost of {sent} (every site run, {', '.join(str(r['panels']) for r in runs)} panels); "
                     f"{cut} cut on the line (the driver's rows of records whose bytes paused past the read timeout"
                     f"; {late} late writes of the benchmark's thread), {gaps} feed numbers missing" +
                     (f"; serve did not end in time with {hung} panels" if hung else ""),
                     f"{lost}/{sent}", lost == 0 and gaps == 0 and not hung))
    else:
        rows.append(("No record lost with every panel streaming into one serve", "n/a", "n/a", None))
    drained = site_drain(data)
    if drained:
        combined = drained["records_per_line_per_second"] * drained["panels"]
        ratio = drained["drain"]["rows_per_second"] / combined
        rows.append((f"The journal writer takes at least {SITE_JOURNAL_TARGET:.0f}x the {drained['panels']} lines' "
                     "combined record rate (a backlog drained while they stream)",
                     f"{drained['drain']['rows_per_second']:,.0f} rows/s against {combined:,.0f} records/s: "
                     f"{ratio:.1f}x", f"{ratio / SITE_JOURNAL_TARGET:.2f}", ratio >= SITE_JOURNAL_TARGET))
    else:
        rows.append((f"The journal writer takes at least {SITE_JOURNAL_TARGET:.0f}x the lines' combined record rate",
                     "n/a", "n/a", None))
    if len(runs) >= 2 and runs[0]["core_percent_per_panel"] > 0:
        first, last = runs[0], runs[-1]
        ratio = last["core_percent_per_panel"] / first["core_percent_per_panel"]
        rows.append((f"serve's CPU per panel at {last['panels']} panels within {SITE_CPU_TARGET}x of "
                     f"{first['panels']} panel alone (same rate per line)",
                     f"{last['core_percent_per_panel']:.3f} % of a core per panel against "
                     f"{first['core_percent_per_panel']:.3f} %: {ratio:.2f}x",
                     f"{ratio / SITE_CPU_TARGET:.2f}", ratio <= SITE_CPU_TARGET))
    else:
        rows.append((f"serve's CPU per panel at the most panels within {SITE_CPU_TARGET}x of 1 panel alone",
                     "n/a", "n/a", None))
    rows.append(site_reload_target(data))
    return rows


def site_reload(data):
    """The site benchmark's reload case, if it timed records during reloads."""
    reload = (data["site"] or {}).get("reload")
    return reload if reload and reload.get("during", {}).get("seen") else None


def site_reload_target(data):
    """The untouched panel's record-to-Modbus p99 during reloads, within its line time plus a look."""
    what = ("A reload holds no other panel back: the untouched panel's p99 from a record's last byte to a Modbus "
            "client's read, while the other panels restart, within its line time plus one look period")
    reload = site_reload(data)
    if not reload:
        return (what, "n/a", "n/a", None)
    during, steady = reload["during"], reload["steady"]
    ratio = during["p99_ms"] / reload["target_ms"]
    unseen = during["unseen"] + steady["unseen"]
    return (what.replace("the other panels", f"{reload['changed']} other panels"),
            f"p50 {during['p50_ms']:.1f} ms, p99 {during['p99_ms']:.1f} ms over {during['seen']} records during "
            f"{reload['reloads']} reloads of {reload['reload_seconds_p50']:.1f} s each, at {reload['baud']} baud, a "
            f"look every {reload['poll_ms']} ms, against {reload['target_ms']:.1f} ms; with no reload p99 "
            f"{steady['p99_ms']:.1f} ms" + (f"; {unseen} records never seen" if unseen else ""),
            f"{ratio:.2f}", ratio <= 1 and unseen == 0 and reload.get("failure", "") == "")


def site_reload_section(data):
    """The report's section on the reload case, if it ran: its lines."""
    reload = site_reload(data)
    if not reload:
        return []
    lines = ["### A reload beside a streaming panel\n"]
    lines.append(f"`kelnf_site_bench`'s reload case: one `kelhost serve --config` of {reload['panels']} panels at "
                 f"{reload['baud']} baud, looking every {reload['poll_ms']} ms, with its journal. Hang-ups come back "
                 f"to back, each changing the read timeout of panels 1 to {reload['changed']}, so each restarts them "
                 f"all (stops beside each other, then starts); panel {reload['panels']} is never touched. Its records "
                 "go one at a time, paced byte by byte, each after a pause drawn from 0 to one look period, and each "
                 "is timed from its last byte written until a libmodbus client, reading its word over and over, "
                 "sees the change: first with no reload, then while one runs (a record counts there only if one "
                 "reload ran from before its last byte until after the read, as the client watching unit 1 saw it "
                 f"gone and back). {reload['reloads']} reloads took {reload['reload_seconds_p50']:.2f} s each at the "
                 f"median, {reload['reload_seconds_max']:.2f} s at most. The target is the record's line time "
                 f"({reload['record_bytes']} bytes, {reload['line_ms']:.2f} ms) plus one look period: "
                 f"{reload['target_ms']:.2f} ms.\n")
    rows = []
    for name, timed in (("no reload", reload["steady"]), ("during reloads", reload["during"])):
        rows.append((name, timed["records"], timed["seen"], f"{timed['p50_ms']:.2f}", f"{timed['p99_ms']:.2f}",
                     f"{timed['max_ms']:.2f}", f"{timed['p99_ms'] / reload['target_ms']:.2f}"))
    lines.append(table(["Run", "Records", "Seen", "p50 ms", "p99 ms", "Max ms", "p99 over the target"], rows) + "\n")
    return lines


def site_rows(data):
    runs = site_runs(data)
    first = runs[0]["core_percent_per_panel"] if runs else 0
    rows = []
    for r in runs:
        rows.append((r["panels"], r["records_sent"], r["records_journaled"], r["records_lost"], r["cut_rows"],
                     r["sequence_gaps"] + r["lost_rows"], r["late_writes"], f"{r['polls_answered']}/{r['polls_sent']}",
                     f"{r['modbus_unit_reads']} ({r['modbus_failed']} failed)", f"{r['serve_cpu_seconds']:.2f}",
                     f"{r['core_percent_per_panel']:.3f}",
                     f"{r['core_percent_per_panel'] / first:.2f}x" if first else "n/a",
                     f"{r['stop_seconds']:.1f}" if r["stopped_in_time"] else f"**not within {r['stop_seconds']:.0f}**"))
    return rows


def mqtt_section(data):
    """The report's MQTT section, if the MQTT benchmark ran: its lines."""
    lines = []
    mqtt = data.get("mqtt") or {}
    if mqtt.get("latency") and mqtt.get("stream"):
        latency, flat = mqtt["latency"], mqtt["stream"]
        lines.append("## A site on MQTT\n")
        lines.append(f"`kelnf_mqtt_bench`: a Mosquitto broker on a free loopback port, one `kelhost serve --config` "
                   f"with {flat['panels']} panels, each on a pseudo-terminal at {latency['baud']} baud, looking every "
                   f"{latency['poll_ms']} ms{' (the default)' if latency['poll_ms'] == 50 else ''}, and a libmosquitto subscriber in the benchmark that "
                   "stamps every event (QoS 1) as it comes. *Latency*: records one at a time, each on the next panel "
                   "after a pause drawn from 0 to one look period, paced byte by byte and timed from the moment the "
                   "last byte is written until the subscriber has the event; the record's own line time is its 85 "
                   f"bytes. *Stream*: every panel's records back to back at once, written "
                   f"{flat.get('chunk_bytes', 'n/a')} bytes at a time as "
                   "their line time falls due; events a second are the distinct events over the time from the "
                   "first byte written to the last event in, against the lines' combined record rate (a frame is "
                   "86 bytes with its escape byte).\n")
        lines.append(table(["Run", "Records", "Seen", "p50 ms", "p99 ms", "Max ms", "p50/line", "p99/line",
                          "Events/s", "Lines' records/s", "Ratio"], [
            ("latency", latency["records"], latency["seen"], f"{latency['p50_ms']:.2f}", f"{latency['p99_ms']:.2f}",
             f"{latency['max_ms']:.2f}", f"{latency['p50_over_line']:.2f}", f"{latency['p99_over_line']:.2f}", "",
             "", ""),
            (f"stream, {flat['panels']} panels", flat["sent"], flat["events"], f"{flat['p50_ms']:.2f}",
             f"{flat['p99_ms']:.2f}", "", f"{flat['p50_ms'] / latency['line_ms']:.2f}",
             f"{flat['p99_ms'] / latency['line_ms']:.2f}", f"{flat['events_per_second']:,.0f}",
             f"{flat['line_records_per_second']:,.0f}", f"{flat['ratio_to_lines']:.3f}"),
        ]) + "\n")
        lines.append(f"Stream: {flat['sent'] - flat['events']} of {flat['sent']} events not delivered, "
                     f"{flat['gap_events']} gap events in their place telling of {flat.get('told_of', 'n/a')}, "
                     f"{flat['duplicates']} duplicates; the writer "
                     f"was late on {flat['slow_chunks']} chunks of the {flat['send_seconds']:.2f} s it wrote for.\n")
    return lines


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def write_data(results, data):
    """Columns for gnuplot, one file a plot."""
    rates = (data["line_rates"] or {}).get("runs", [])
    with open(os.path.join(results, "latency.dat"), "w") as out:
        for tick in sorted({r["tick_ms"] for r in rates}, reverse=True):
            out.write(f"# tick {tick} ms: baud p50 p99 max target\n")
            for r in sorted((r for r in rates if r["tick_ms"] == tick), key=lambda r: r["baud"]):
                target = 1 + tick / 1000 / r["record_line_seconds"]
                out.write(f"{r['baud']} {r['latency_p50_ratio']:.6g} {r['latency_p99_ratio']:.6g} "
                          f"{r['latency_max_ratio']:.6g} {target:.6g}\n")
            out.write("\n\n")
    idle = (data["scale_idle"] or {}).get("rows", [])
    with open(os.path.join(results, "idle.dat"), "w") as out:
        for tick in sorted({r["tick_ms"] for r in idle}, reverse=True):
            out.write(f"# tick {tick} ms: instances driver floor\n")
            for r in sorted((r for r in idle if r["tick_ms"] == tick), key=lambda r: r["instances_started"]):
                out.write(f"{r['instances_started']} {r['core_percent_per_instance']:.6g} "
                          f"{r['floor_core_percent_per_thread']:.6g}\n")
            out.write("\n\n")
    with open(os.path.join(results, "site.dat"), "w") as out:
        runs = site_runs(data)
        out.write("# panels core_percent_per_panel ceiling (the target times one panel's)\n")
        for r in runs:
            ceiling = runs[0]["core_percent_per_panel"] * SITE_CPU_TARGET
            out.write(f"{r['panels']} {r['core_percent_per_panel']:.6g} {ceiling:.6g}\n")
    with open(os.path.join(results, "noisy.dat"), "w") as out:
        out.write("# driver latency_ms drain_records_per_second burst_records\n")
        for label, report in (("before", data["noisy_before"]), ("after", data["noisy_after"])):
            if report:
                out.write(f"\"{label}\" {report['behind_stray_bytes']['latency_max_seconds'] * 1e3:.6g} "
                          f"{report['burst']['records_per_second']:.6g} {report['burst']['records_sent']}\n")


def plot(columns, images, data):
    """Draws the plots from the columns in `columns`; False if gnuplot could not."""
    after = data["noisy_after"] or {}
    if "tick_ms" not in after:
        print("performance_report.py: no plots: the noisy line's results are missing", file=sys.stderr)
        return False
    stray = after["behind_stray_bytes"]
    command = ["gnuplot", "-e", f"results='{columns}'; images='{images}'; tick={after['tick_ms']}; "
               f"burst_target={BURST_TARGET}; stray_bytes={stray['stray_bytes']}; stray_baud={stray['baud']}; "
               f"site_target={SITE_CPU_TARGET}", os.path.join(TOOLS, "performance_plots.gp")]
    try:
        subprocess.run(command, check=True)
        return True
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"performance_report.py: no plots: {error}", file=sys.stderr)
        return False


def rate_rows(data):
    rows = []
    for r in (data["line_rates"] or {}).get("runs", []):
        rows.append((r["baud"], r["tick_ms"], r["records_sent"], r["records_seen"],
                     f"{r['record_line_seconds'] * 1e3:.1f}", fmt(r["latency_p50_ratio"]), fmt(r["latency_p99_ratio"]),
                     fmt(r["latency_max_ratio"]), fmt(1 + r["tick_ms"] / 1000 / r["record_line_seconds"]),
                     f"{r['cpu_per_record_seconds'] * 1e6:.1f}", fmt(r["cpu_per_record_ratio"]),
                     f"{r['busy_cpu_per_record_seconds'] * 1e6:.1f}", f"{r['stray_share'] * 100:.0f} %",
                     f"{r['polls_answered']}/{r['polls_sent']}", f"{r['commands_seen']}/{r['commands_written']}",
                     f"{r['slow_sends']}"))
    return rows


def idle_rows(data):
    rows = []
    for r in (data["scale_idle"] or {}).get("rows", []):
        rows.append((r["tick_ms"], r["instances_asked"], r["instances_started"], f"{r['core_percent_per_instance']:.4f}",
                     f"{r['floor_core_percent_per_thread']:.4f}", f"{r['ratio_to_floor']:.2f}",
                     f"{r['resident_kib_per_instance']:.1f}", f"{r['floor_resident_kib_per_thread']:.1f}"))
    return rows


def stream_rows(data):
    rows = []
    for r in (data["scale_stream"] or {}).get("rows", []):
        rows.append((r["instance"], r["records_sent"], r["records_seen"], fmt(r["latency_p99_ratio"]),
                     fmt(r["latency_max_ratio"]), f"{r['cpu_per_record_seconds'] * 1e6:.1f}",
                     f"{r['polls_answered']}/{r['polls_sent']}", f"{r['commands_seen']}/{r['commands_written']}",
                     f"{r['slow_sends']} ({r['lost_after_slow_send']} lost)"))
    return rows


def noisy_rows(data):
    rows = []
    for label, report in (("before the drain", data["noisy_before"]), ("now", data["noisy_after"])):
        if not report:
            continue
        stray, burst = report["behind_stray_bytes"], report["burst"]
        rows.append((label, f"{stray['records_seen']}/{stray['trials']}",
                     f"{stray['latency_p50_seconds'] * 1e3:.2f}", f"{stray['latency_max_seconds'] * 1e3:.2f}",
                     f"{stray['latency_max_ticks']:.2f}", f"{burst['records_seen']}/{burst['records_sent']}",
                     f"{burst['seconds']:.3f}", f"{burst['records_per_second']:,.0f}",
                     f"{burst['cpu_per_record_seconds'] * 1e6:.1f}"))
    return rows


def google_rows(data):
    rows = []
    for name in GOOGLE_BENCHMARKS:
        report = data[name]
        if not report:
            continue
        for entry in report.get("benchmarks", []):
            if entry.get("run_type", "iteration") != "iteration":
                continue
            counters = {key: value for key, value in entry.items() if key in SHOWN_COUNTERS}
            extra = ", ".join(f"{key} {value:.4f}" for key, value in counters.items())
            rows.append((f"kelnf_{name}_bench", entry["name"], f"{entry['real_time']:.4g} {entry['time_unit']}",
                         extra))
    return rows


def operation_rows(data):
    rows = []
    for what, driver, floor in OPERATION_PAIRS:
        a, b = benchmark_time(data["operations"], driver), benchmark_time(data["operations"], floor)
        rows.append((what, driver, fmt(a), floor, fmt(b), f"{a / b:.1f}x" if a and b else "n/a"))
    return rows


def pressure_share(run):
    """The share of the benchmarks' wall time in which some runnable thread waited for a core."""
    def total(line):
        found = re.search(r"total=(\d+)", line or "")
        return int(found.group(1)) if found else None
    start, end = total(run.get("pressure_start")), total(run.get("pressure_end"))
    if start is None or end is None or not run.get("runs_seconds"):
        return None
    return (end - start) / 1e6 / run["runs_seconds"]


def share_text(share):
    return f"{share * 100:.0f} %" if share is not None else "n/a"


def load_text(load):
    return " ".join(f"{value:.2f}" for value in load) if load else "n/a"


def build_text(build):
    """The build's type, flags and compiler, as the run found them in its CMake cache."""
    if not build:
        return "n/a"
    flags = " ".join(build.get("cxx_flags", "").split())
    return f"{build.get('build_type') or 'no type'}, C++ flags `{flags}`, {build.get('compiler') or 'compiler unknown'}"


def commit_text(run):
    commit = run.get("commit") or "unknown"
    return commit + (" with changes not yet committed" if run.get("changed_beside_commit") else "")


def run_rows(run):
    """One row for each program the run ran: its command, seconds and load average."""
    rows = []
    for entry in run.get("runs", []):
        status = "" if entry["exit_status"] == 0 else f"**failed, exit {entry['exit_status']}**"
        rows.append((entry["name"], f"`{entry['command']}`", entry["seconds"], load_text(entry["load_start"]),
                     load_text(entry["load_end"]), status))
    return rows


def about_rows(run):
    share = pressure_share(run)
    machine = run.get("machine", {})
    return [
        ("Machine", f"{machine.get('cores', 'n/a')} cores, {machine.get('model', 'n/a')}, "
                    f"Linux {machine.get('kernel', 'n/a')}"),
        ("Commit", commit_text(run)),
        ("Run", f"{run.get('started', 'n/a')} to {run.get('finished', 'n/a')}: build {run.get('build_seconds', 'n/a')} "
                f"s, benchmarks {run.get('runs_seconds', 'n/a')} s"),
        ("Build", build_text(run.get("build"))),
        ("Driver before the drain", f"{run['before_commit']}: {build_text(run.get('before_build'))}"
         if run.get("before_commit") else "not built (no git history)"),
        ("Load average (1, 5, 15 min)", f"{load_text(run.get('load_start'))} at the start, "
                                        f"{load_text(run.get('load_end'))} at the end; each program's below"),
        ("Threads waiting for a core (CPU pressure, some)",
         (f"{share * 100:.0f} % of the benchmarks' time" if share is not None else "n/a")),
    ]


def modbus_section(data):
    """The report's section on serve's look and a Modbus client's read, if kelnf_modbus_bench ran."""
    look = benchmark_time(data["modbus"], MODBUS_LOOK)
    read = benchmark_time(data["modbus"], MODBUS_READ, exact=True)
    stalled = benchmark_time(data["modbus"], MODBUS_READ_STALLED)
    if look is None and read is None:
        return []
    lines = ["## serve's look and a Modbus client's read\n"]
    lines.append("`kelnf_modbus_bench`: *a look* is what `kelhost serve` does every look period, a read of the whole "
                 "status image through the loaded driver's `KelMain`; *a read of every input register* is a libmodbus "
                 "client reading all 1105 of them from serve's Modbus server on the loopback, 9 requests of at most "
                 "125 registers, alone and while another client holds a half-sent frame.\n")
    lines.append(table(["What", "Real time"], [
        ("a look at the whole image", f"{look / 1e3:.1f} us" if look else "n/a"),
        ("a read of every input register", f"{read / 1e6:.3f} ms" if read else "n/a"),
        ("the same beside a stalled client", f"{stalled / 1e6:.3f} ms" if stalled else "n/a"),
    ]) + "\n")
    return lines


def pty_section(data):
    """The report's section on the pseudo-terminal alone, if kelnf_pty_delivery_bench ran."""
    runs = [data[name] for name in ("pty_delivery", "pty_delivery_9600") if data[name]]
    if not runs:
        return []
    lines = ["## The pseudo-terminal alone\n"]
    lines.append("`kelnf_pty_delivery_bench`: single bytes paced into a pseudo-terminal as panelsim paces them, read "
                 "back by a bare reader waiting in `poll`, with no driver at all. Its delays are the floor under "
                 "the latencies above on this machine.\n")
    lines.append(table(["Baud", "Bytes read", "p50 ms", "p99 ms", "p99.9 ms", "Max ms", "Later than"], [
        (r["baud"], f"{r['bytes_read']}/{r['bytes']}", f"{r['p50_ms']:.3f}", f"{r['p99_ms']:.3f}",
         f"{r['p999_ms']:.3f}", f"{r['max_ms']:.3f}", f"{r['later']} later than {r['late_ms']:g} ms") for r in runs
    ]) + "\n")
    return lines


# The figures performance-notes.md may quote as {{name}}; one this run did not measure reads n/a.
NOTE_FIGURES = (
    "pressure_share", "load_start", "load_end", "idle_ratio", "feed_ratio", "feed_median_ratio", "op5_ns",
    "op5_floor_ns", "op5_ratio", "inline_read_ns", "burst_cpu_us", "burst_line_us", "paced_cpu_us", "read_timeout_ms",
    "rates_lost", "stream_lost", "rates_worst_max_ratio", "pty_57600_p99_ms", "pty_57600_max_ms", "pty_9600_p99_ms",
    "pty_9600_max_ms", "site_cpu_ratio", "site_stop_seconds", "journal_rows_per_second", "journal_ratio",
    "reload_p99_ms", "reload_steady_p99_ms", "reload_seconds", "mqtt_events_per_second",
    "mqtt_line_records_per_second", "mqtt_ratio", "mqtt_lost", "web_p50_ms", "web_p99_ms", "web_ceiling_ms",
    "web_spread_p99_ms", "web_cpu_ratio", "web_page_kib", "web_first_render_s", "web_update_max_ms",
    "bacnet_p50_ms", "bacnet_p99_ms", "bacnet_ceiling_ms", "bacnet_read_ms", "bacnet_read_ratio")


def figures(data, run):
    """The figures performance-notes.md may quote as {{name}}: each from this run's results."""
    named = dict.fromkeys(NOTE_FIGURES, "n/a")
    share = pressure_share(run)
    named["pressure_share"] = f"{share * 100:.0f} %" if share is not None else "n/a"
    named["load_start"] = load_text(run.get("load_start"))
    named["load_end"] = load_text(run.get("load_end"))
    idle = idle_side_by_side(data)
    if idle:
        named["idle_ratio"] = f"{idle['ratio_to_floor']:.2f}x"
    feed = feed_measured(data)
    if feed:
        named["feed_ratio"] = f"{feed['ratio_ring_to_none']:.3f}x"
        named["feed_median_ratio"] = f"{feed['median_round_ratio']:.3f}x"
    read, floor = benchmark_time(data["operations"], OPERATION_5[1]), benchmark_time(data["operations"], OPERATION_5[2])
    if read and floor:
        named["op5_ns"] = f"{read:.2f} ns"
        named["op5_floor_ns"] = f"{floor:.2f} ns"
        named["op5_ratio"] = f"{read / floor:.1f}x"
    inline = benchmark_time(data["operations"], OPERATION_PAIRS[1][2])
    if inline:
        named["inline_read_ns"] = f"{inline:.2f} ns"
    burst = (data["noisy_after"] or {}).get("burst", {})
    if burst.get("records_seen") and "record_line_seconds" in burst:
        named["burst_cpu_us"] = f"{burst['cpu_per_record_seconds'] * 1e6:.1f} us"
        named["burst_line_us"] = f"{burst['record_line_seconds'] * 1e6:.0f} us"
    paced = paced_at_burst_rate(data)
    if paced:
        named["paced_cpu_us"] = f"{paced['cpu_per_record_seconds'] * 1e6:.0f} us"
    rates = (data["line_rates"] or {}).get("runs", [])
    if rates and "read_timeout_ms" in rates[0]:
        named["read_timeout_ms"] = f"{rates[0]['read_timeout_ms']}"
    if rates:
        named["rates_lost"] = f"{sum(r['records_sent'] - r['records_seen'] for r in rates)} of " \
                              f"{sum(r['records_sent'] for r in rates)}"
        named["rates_worst_max_ratio"] = f"{max(r['latency_max_ratio'] for r in rates):.2f}"
    stream = (data["scale_stream"] or {}).get("rows", [])
    if stream:
        named["stream_lost"] = (f"{sum(r['records_sent'] - r['records_seen'] for r in stream)} of "
                                f"{sum(r['records_sent'] for r in stream)} ("
                                f"{sum(r['lost_after_slow_send'] for r in stream)} of them after a slow send)")
    for r in (data["pty_delivery"], data["pty_delivery_9600"]):
        if r:
            named[f"pty_{r['baud']}_p99_ms"] = f"{r['p99_ms']:.2f} ms"
            named[f"pty_{r['baud']}_max_ms"] = f"{r['max_ms']:.2f} ms"
    runs = site_runs(data)
    if len(runs) >= 2 and runs[0]["core_percent_per_panel"] > 0:
        named["site_cpu_ratio"] = f"{runs[-1]['core_percent_per_panel'] / runs[0]['core_percent_per_panel']:.2f}x"
        named["site_stop_seconds"] = ", ".join(f"{r['stop_seconds']:.1f}" for r in runs)
    drained = site_drain(data)
    if drained:
        combined = drained["records_per_line_per_second"] * drained["panels"]
        named["journal_rows_per_second"] = f"{drained['drain']['rows_per_second']:,.0f}"
        named["journal_ratio"] = f"{drained['drain']['rows_per_second'] / combined:.1f}x"
    reload = site_reload(data)
    if reload:
        named["reload_p99_ms"] = f"{reload['during']['p99_ms']:.1f} ms"
        named["reload_steady_p99_ms"] = f"{reload['steady']['p99_ms']:.1f} ms"
        named["reload_seconds"] = f"{reload['reload_seconds_p50']:.1f} s"
    stream = (data["mqtt"] or {}).get("stream")
    if stream and stream.get("line_records_per_second"):
        named["mqtt_events_per_second"] = f"{stream['events_per_second']:,.0f}"
        named["mqtt_line_records_per_second"] = f"{stream['line_records_per_second']:,.0f}"
        named["mqtt_ratio"] = f"{stream['ratio_to_lines']:.3f}x"
        named["mqtt_lost"] = f"{stream['sent'] - stream['events']} of {stream['sent']}"
    web = data.get("web") or {}
    if web.get("latency", {}).get("seen"):
        latency = web["latency"]
        named["web_p50_ms"] = f"{latency['p50_ms']:.0f} ms"
        named["web_p99_ms"] = f"{latency['p99_ms']:.0f} ms"
        named["web_ceiling_ms"] = f"{latency['line_ms'] + latency['poll_ms']:.1f} ms"
    if web.get("clients", {}).get("messages"):
        clients = web["clients"]
        named["web_spread_p99_ms"] = f"{clients['spread_p99_ms']:.0f} ms"
        named["web_cpu_ratio"] = f"{clients['cpu_ratio']:.2f}x"
        named["web_page_kib"] = f"{clients['bytes_per_client'] / 1024:.1f} KiB"
    if web.get("render", {}).get("complete"):
        named["web_first_render_s"] = f"{web['render']['first_render_ms'] / 1000:.2f} s"
        named["web_update_max_ms"] = f"{web['render']['update_max_ms']:.0f} ms"
    bacnet = data.get("bacnet") or {}
    if bacnet.get("latency", {}).get("seen"):
        latency = bacnet["latency"]
        named["bacnet_p50_ms"] = f"{latency['p50_ms']:.0f} ms"
        named["bacnet_p99_ms"] = f"{latency['p99_ms']:.0f} ms"
        named["bacnet_ceiling_ms"] = f"{latency['line_ms'] + latency['poll_ms']:.1f} ms"
    if bacnet.get("read", {}).get("bacnet_round_ms"):
        named["bacnet_read_ms"] = f"{bacnet['read']['bacnet_round_ms']:.1f} ms"
        named["bacnet_read_ratio"] = f"{bacnet['read']['ratio']:.1f}x"
    return {name: named[name] for name in NOTE_FIGURES}


def fill_notes(notes, named):
    """The notes with each {{name}} replaced by this run's figure; an unknown name is an error."""
    unknown = sorted({name for name in re.findall(r"\{\{\s*(\w+)\s*\}\}", notes) if name not in named})
    if unknown:
        return None, unknown
    return re.sub(r"\{\{\s*(\w+)\s*\}\}", lambda found: named[found.group(1)], notes), []


def missed_lines(rows):
    """The list of this run's missed and unmeasured targets, from the targets table itself."""
    missed = [(what, ratio) for what, _, ratio, met in rows if met is False]
    unmeasured = [what for what, _, _, met in rows if met is None]
    lines = []
    if missed:
        lines.append(f"In this run {len(missed)} of {len(rows)} targets {'was' if len(missed) == 1 else 'were'} "
                     "missed, as the targets table above says:\n")
        lines.extend(f"- {what}: ratio {ratio}" for what, ratio in missed)
        lines.append("")
    else:
        lines.append(f"In this run no target of the {len(rows)} was missed.\n")
    if unmeasured:
        lines.append("Not measured in this run: " + "; ".join(unmeasured) + ".\n")
    return lines


def check(results, notes, report):
    """0 if `report` is exactly what these results and notes make, else 1 with the difference."""
    with tempfile.TemporaryDirectory() as folder:
        status = write_report(results, folder, notes, plots=False)
        if status != 0:
            return status
        made = text_of(os.path.join(folder, "performance.md"))
    kept = text_of(report)
    if made == kept:
        return 0
    difference = difflib.unified_diff(kept.splitlines(), made.splitlines(), report, "made from " + results,
                                      lineterm="", n=1)
    print(f"performance_report.py: {report} is not what {results} makes (edited by hand, or its results or "
          "the generator changed without it; run tools/performance_report.py --results "
          f"{os.path.relpath(results, ROOT)} --docs docs):", file=sys.stderr)
    print("\n".join(list(difference)[:60]), file=sys.stderr)
    return 1


def self_test(results, notes, report):
    """The check passes on the stored report and fails on a copy with one figure changed, and a
    note naming a figure no run has is refused."""
    if check(results, notes, report) != 0:
        return 1
    kept = text_of(report)
    figure = re.search(r"\| (\d+\.\d+) \|", kept)
    if not figure:
        print("performance_report.py: self-test: no figure in a table of the report to change", file=sys.stderr)
        return 1
    edited = kept[:figure.start(1)] + figure.group(1) + "1" + kept[figure.end(1):]
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, "performance.md")
        with open(copy, "w") as file:
            file.write(edited + "\n")
        print("performance_report.py: self-test: a report with one figure edited must fail the check:",
              file=sys.stderr)
        if check(results, notes, copy) == 0:
            print("performance_report.py: self-test: the edited report passed", file=sys.stderr)
            return 1
    if fill_notes("{{no_such_figure}}", dict.fromkeys(NOTE_FIGURES, "n/a"))[0] is not None:
        print("performance_report.py: self-test: a note naming an unknown figure was taken", file=sys.stderr)
        return 1
    print("performance_report.py: self-test passed")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True, help="the folder of one run's JSON, run.json among them")
    parser.add_argument("--docs", help="the folder to write performance.md (and its plots) into")
    parser.add_argument("--notes", default=os.path.join(ROOT, "docs", "performance-notes.md"))
    parser.add_argument("--no-plots", action="store_true", help="write the report alone, not its PNG plots")
    parser.add_argument("--check", metavar="REPORT",
                        help="write nothing: compare REPORT with what the results make, exit 1 if they differ")
    parser.add_argument("--self-test", metavar="REPORT",
                        help="the check passes on REPORT and fails on a copy of it with one figure changed")
    args = parser.parse_args()
    results = os.path.abspath(args.results)
    if args.check:
        return check(results, args.notes, os.path.abspath(args.check))
    if args.self_test:
        return self_test(results, args.notes, os.path.abspath(args.self_test))
    if not args.docs:
        parser.error("--docs, --check or --self-test is needed")
    return write_report(results, os.path.abspath(args.docs), args.notes, plots=not args.no_plots)


def write_report(results, docs, notes_path, plots):
    """Writes performance.md into `docs` (and its plots into docs/performance when `plots`)."""
    run = load(results, "run.json")
    if not run:
        print(f"performance_report.py: {results}/run.json is missing or not JSON: not one run's results",
              file=sys.stderr)
        return 1
    data = {name: load(results, name + ".json") for name in RESULTS}
    if not os.path.exists(notes_path):
        print(f"performance_report.py: {notes_path} is missing", file=sys.stderr)
        return 1
    notes, unknown = fill_notes(text_of(notes_path), figures(data, run))
    if notes is None:
        print(f"performance_report.py: {notes_path} names figures the report does not know: {', '.join(unknown)}",
              file=sys.stderr)
        return 1
    if plots:
        images = os.path.join(docs, "performance")
        os.makedirs(images, exist_ok=True)
        with tempfile.TemporaryDirectory() as columns:
            write_data(columns, data)
            if not plot(columns, images, data):
                return 1
    rates = (data["line_rates"] or {}).get("runs", [])
    counts = sorted({(r["baud"], r["records_sent"]) for r in rates})
    read_timeout = rates[0].get("read_timeout_ms", "n/a") if rates else "n/a"
    frame_bytes = round(rates[0]["record_line_seconds"] * rates[0]["baud"] / 10) if rates else "n/a"
    stream = (data["scale_stream"] or {}).get("rows", [])
    after = data["noisy_after"] or {}
    rows = targets(data)

    out = []
    out.append("# Performance\n")
    out.append("Generated by `bash tools/run-benchmarks.sh` from the results of one run, kept in "
               "`docs/performance/results` ([`run.json`](performance/results/run.json) is the run's own record), "
               "with `tools/performance_report.py`. Do not edit it by hand: a test compares this page with what the "
               "generator makes of those results, and the explanations come from "
               "[`performance-notes.md`](performance-notes.md). [Benchmarks](benchmarks.md) says how to run it "
               "again. Figures from one run on a machine shared with other work: single figures are noisy; the "
               "ratios side by side in one run are what count.\n")
    out.append(table(["", ""], about_rows(run)) + "\n")
    out.append("Each program of the run, as it was run:\n")
    out.append(table(["Benchmark", "Command", "Seconds", "Load average at its start", "At its end", ""],
                     run_rows(run)) + "\n")

    out.append("## Targets\n")
    out.append("Ratio is measured over target: at most 1 meets a ceiling, at least 1 meets a floor "
               "(for losses, lost over sent).\n")
    out.append(table(["Target", "Measured", "Ratio", ""],
                     [(what, measured, ratio, verdict(met)) for what, measured, ratio, met in rows]) + "\n")

    out.append("## Where a target is missed\n")
    out.extend(missed_lines(rows))
    out.append(notes.strip() + "\n")

    out.append("## Records on the line at each rate\n")
    out.append("`kelnf_line_bench rates`: panelsim's line on a pseudo-terminal, paced byte by byte at the rate "
               "(10 bit times a byte); the driver loaded with `dlopen` through kelhost's `DriverChannel` and started "
               f"at that rate with the read timeout a host starts it with ({read_timeout} ms). Between records, runs of stray bytes (never the "
               "poll or escape byte) make the share of the line's bytes in the *Stray* column; a poll every second; the host writes "
               "`!A` or `!S` every 0.2-0.8 s. Every record changes one word (points 000-899 and trouble entries "
               "T00-T99 in turn, set on the first round, cleared on the next); a host thread reads the words of "
               "the records sent through operation 5 every 50 us. Latency runs from the moment the record's last "
               f"byte is written until its word shows the change, as a share of the record's own line time "
               f"({frame_bytes} bytes). Records per rate: "
               + ", ".join(f"{baud} baud {count}" for baud, count in counts) + ".\n")
    out.append("The receive thread's CPU is its own thread CPU clock, read through its kernel thread id (the one "
               "thread that the channel's start creates), from the first byte sent until the last record seen: "
               "it leaves out the simulator's pacing, the watching and command threads and the host's operation "
               "calls, and takes in everything the thread does, its ticks on the quiet moments between records "
               "included. *Above the floor* subtracts the CPU of a thread doing only the timed wait beside it over the "
               "same window; it is a rough figure, below zero where the receive thread spent ticks waiting inside a "
               "read rather than in the timed wait.\n")
    out.append("![p99 and median latency against the rate](performance/latency.png)\n")
    out.append(table(["Baud", "Tick ms", "Sent", "Seen", "Line ms", "p50", "p99", "Max", "Target p99",
                      "CPU us/record", "CPU/line time", "Above the floor us", "Stray", "Polls answered",
                      "Commands seen", "Slow sends"], rate_rows(data)) + "\n")
    out.append("*Slow sends*: records whose sending paused longer than the read timeout somewhere (the "
               "simulator's thread delayed on the busy machine); such a record may be cut on the line itself.\n")

    out.extend(pty_section(data))
    out.append("## The noisy line, before and after the drain\n")
    if data["noisy_before"] and run.get("before_commit"):
        out.append(f"*Before* is the driver at commit {run['before_commit']}, the parent of {run['drain_commit']}, "
                   "which took one frame a pass; *now* takes every frame waiting when the pass began. Both built with "
                   "the same options, run by the same benchmark program.\n")
    else:
        out.append("Only this tree's driver was measured: the run had no driver from before the drain to compare.\n")
    stray, burst = after.get("behind_stray_bytes", {}), after.get("burst", {})
    out.append(f"`kelnf_line_bench noisy` at tick {after.get('tick_ms', 'n/a')} ms: a record behind "
               f"{stray.get('stray_bytes', 'n/a')} stray bytes, all paced at {stray.get('baud', 'n/a')} baud, "
               f"{stray.get('trials', 'n/a')} times, each once the previous one showed (time from the record's last "
               f"byte); and {burst.get('records_sent', 'n/a')} records written back to back as fast as the "
               "pseudo-terminal takes them (the drain rate is records over the time from the first byte written "
               "to the last record seen).\n")
    out.append("![The noisy line before and after the drain](performance/noisy.png)\n")
    out.append(table(["Driver", "Seen", f"Behind {stray.get('stray_bytes', 'n/a')} strays p50 ms", "Max ms", "Max in ticks", "Burst seen",
                      "Burst s", "Records/s", "CPU us/record"], noisy_rows(data)) + "\n")

    feed = feed_measured(data)
    if feed:
        out.append("## The event feed's cost to the receive thread\n")
        out.append(f"`kelnf_receive_thread_bench`, `{FEED_BENCHMARK}`: two channels in one process, each on a "
                   "pseudo-terminal of its own, one with a host's ring attached through operation 16 and one with "
                   f"none, given the same bursts of records in turn ({feed['records_each']:,.0f} records each: "
                   "alarms, acknowledgements, clears and troubles with labels), the order swapped every round, so "
                   "the machine's other load falls on both alike. Each burst is timed on its receive thread's own "
                   "CPU clock from before its first byte is written until its last record shows in the image; "
                   "the ring holds a whole burst and is emptied between bursts, so every record is written to it "
                   "(none lost). The ratio is the ring's total over none's; the median of the rounds' ratios is "
                   "shown beside it.\n")
        out.append(table(["Channel", "CPU us/record", "Ratio to none", "Median of the rounds' ratios"], [
            ("no ring", f"{feed['cpu_us_per_record_none']:.3f}", "1", ""),
            ("ring attached", f"{feed['cpu_us_per_record_ring']:.3f}", f"{feed['ratio_ring_to_none']:.3f}x",
             f"{feed['median_round_ratio']:.3f}x"),
        ]) + "\n")

    out.append("## Many instances\n")
    out.append("`kelnf_scale_bench idle`: channels on quiet pseudo-terminals, one each, started through "
               "`KelMain`, beside a floor of as many threads doing only the kernel library's timed wait at the same "
               "tick, measured before and after the channels (the floor is their mean). CPU is the process's CPU "
               f"clock over a {(data['scale_idle'] or {}).get('window_seconds', 'n/a')} s window as a share of one "
               "core, per thread: on quiet lines every thread but the "
               "sleeping main thread is a channel's (or the floor's). Resident memory is the process's growth "
               "while they run, per thread: it takes in the instance block, the thread's touched stack, the "
               "simulator's line and the driver's handle, and is noisy for one instance (freed memory is "
               "reused). The descriptor limit is raised to the hard limit "
               f"({(data['scale_idle'] or {}).get('descriptor_limit', 'n/a')}); each channel holds 5 descriptors.\n")
    out.append("![Idle CPU per instance against the instances](performance/idle.png)\n")
    out.append(table(["Tick ms", "Asked", "Started", "% core each", "Floor % core", "Ratio", "Resident KiB each",
                      "Floor KiB each"], idle_rows(data)) + "\n")
    if stream:
        out.append(f"`kelnf_scale_bench stream`: {len(stream)} channels streaming at {stream[0]['baud']} baud at "
                   f"once, {stream[0]['records_sent']} records each with "
                   f"{share_text((data['scale_stream'] or {}).get('stray_share'))} of the line's bytes stray, polls and "
                   f"host commands as above, at tick {(data['scale_stream'] or {}).get('tick_ms', 'n/a')} ms; the lines "
                   f"are written {(data['scale_stream'] or {}).get('chunk_bytes', 'n/a')} bytes at a time as their "
                   "line time falls due, as a "
                   "UART's receive FIFO or a USB adapter hands bytes over (a thread pacing every byte of every line "
                   "would load the two cores more than the driver does), and each channel's words are read every "
                   "millisecond.\n")
        out.append(table(["Instance", "Sent", "Seen", "p99", "Max", "CPU us/record", "Polls answered",
                          "Commands seen", "Slow sends"], stream_rows(data)) + "\n")

    runs = site_runs(data)
    if runs:
        most = runs[-1]
        out.append("## A whole site in one serve\n")
        out.append(f"`kelnf_site_bench`: one `kelhost serve --config` (the program itself, a child process) with a "
                   f"site file of N panels, unit ids 1 to N, and its journal, for N = "
                   f"{', '.join(str(r['panels']) for r in runs)}, a fresh serve and journal each. Every panel's "
                   f"line is a pseudo-terminal of panelsim's, all written from one thread of the benchmark: "
                   f"records among stray bytes ({share_text(most.get('stray_share'))} of the line's bytes) at "
                   f"{most['baud']} baud "
                   f"({most['records_per_line_per_second']:.1f} records/s a line), a poll byte about every second, "
                   f"{most.get('chunk_bytes', 'n/a')} bytes at a time as their line time falls due (as a UART's "
                   "receive FIFO hands them over), "
                   "the lines' starts spread over one such write. A libmodbus client reads every unit's 1105 input "
                   "registers in turn, each unit once a second, all run long.\n")
        out.append(f"*Lost*: for each panel, its records in the journal (rows of kind `record` on its port) against "
                   "the records its line sent; *cut* and *feed gaps* are the rows of records the driver dropped on "
                   "the line and the feed numbers missing from the panel's rows (steps in `sequence`, and `lost` rows "
                   "of records the feed had no room for). *Late writes* are writes of the benchmark's thread more "
                   "than the read timeout behind their line time: a pause that long inside a record can cut it on "
                   "the line, the machine's doing rather than serve's. Once every line has sent its last record the "
                   "benchmark waits for the journal to hold them all, then stops serve with SIGTERM; *stop s* is "
                   "how long serve took to end, waited for up to the 90 s systemd gives a service. *Polls answered* "
                   "are counted until the SIGTERM (a poll just sent may still be on its way).\n")
        out.append(f"*CPU* is serve's, every thread of it, from the scheduler's count (`/proc/PID/task/*/schedstat`), "
                   f"over {most['window_seconds']:.0f} s of steady streaming that starts 2 s after the first "
                   "record, per panel and as a share of one core; the ratio is each row's over one panel's, so the "
                   "look loop, the Modbus server and the journal writer, which one panel pays for alone, are in "
                   "both.\n")
        out.append("![serve's CPU per panel against the panels](performance/site.png)\n")
        out.append(table(["Panels", "Sent", "Journaled", "Lost", "Cut", "Feed gaps", "Late writes",
                          "Polls answered", "Modbus unit reads", "serve CPU s", "% core per panel",
                          "Over 1 panel", "Stop s"], site_rows(data)) + "\n")
        drained = site_drain(data)
        if drained:
            drain = drained["drain"]
            combined = drained["records_per_line_per_second"] * drained["panels"]
            out.append(f"*The journal writer's capacity*, with {drained['panels']} panels, right after the CPU window: "
                       f"the benchmark holds the journal's write lock (`BEGIN IMMEDIATE`) for "
                       f"{drain['hold_seconds']:.0f} s while the lines stream on, so serve's rows wait in the "
                       "writer's queue, then lets go and reads the last row's id every 2 ms. While the backlog lasts "
                       "the writer commits full batches (up to 1000 rows, whole rounds of looks) back to back; the rate is the rows committed "
                       "between the first and the last full batch seen over the time between them, taken while "
                       "the lines, the Modbus client and the rest of serve run as before. The backlog was "
                       f"{drain['backlog_rows']:,} rows; {drain['timed_rows']:,} rows in {drain['timed_seconds']:.3f} s "
                       f"({drain['batches_seen']} batches seen): {drain['rows_per_second']:,.0f} rows/s against "
                       f"the lines' combined {combined:,.0f} records/s, "
                       f"{drain['rows_per_second'] / combined:.1f}x. The first batch came "
                       f"{drain['first_commit_after_seconds']:.2f} s after the release (the writer retries a busy "
                       "database once a second).\n")
    out.extend(site_reload_section(data))
    out.extend(mqtt_section(data))
    out.extend(web_section(data))
    out.extend(bacnet_section(data))

    out.extend(modbus_section(data))

    out.append("## The micro-benchmarks\n")
    out.append("The operations beside their floors (`kelnf_operations_bench`, ns; the pairs are kept in "
               "`OPERATION_PAIRS` in `tools/performance_report.py`):\n")
    out.append(table(["What", "Driver's", "ns", "Floor", "ns", "Ratio"], operation_rows(data)) + "\n")
    out.append("Every Google Benchmark figure of the run (each program's options are in its command above):\n")
    out.append(table(["Program", "Benchmark", "Real time", "Counters"], google_rows(data)))

    os.makedirs(docs, exist_ok=True)
    with open(os.path.join(docs, "performance.md"), "w") as file:
        file.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
