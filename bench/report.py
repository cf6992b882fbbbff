#!/usr/bin/env python3
"""Turns the JSON results of scripts/run-bench into docs/performance.md and
an SVG plot of message throughput.

Every ratio is library cost / peer cost, taken round by round (the two ran
in the same process, one after the other) and summarised by the median and
the lowest and highest round. Lower is better.
"""
import argparse
import glob
import json
import math
import os
import platform
import re
import statistics
import subprocess
from collections import defaultdict

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# (operation, library benchmark, peer benchmark, peer as written, goal: the
# highest ratio that meets it, or None where the row is for information).
ROWS = [
    ("`OSCriticalSection_Enter`+`Leave`", "EnterLeave/library", "EnterLeave/pthread_recursive",
     "recursive pthread mutex", 1.0),
    ("`OSCriticalSection_Enter`+`Leave`", "EnterLeave/library", "EnterLeave/pthread_recursive_pi",
     "recursive pthread mutex with priority inheritance", None),
    ("`OSSemaphore_Post`+`Get(0)`", "PostTake/semaphore", "PostTake/sem_t",
     "`sem_post`+`sem_trywait`", 1.3),
    ("`OSEvent_Set`+`WaitFor(0)`", "PostTake/event", "PostTake/sem_t",
     "`sem_post`+`sem_trywait`", 1.3),
    ("ping-pong round trip, semaphores", "PingPong/semaphore", "PingPong/sem_t",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong round trip, events", "PingPong/event", "PingPong/sem_t",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong round trip on one processor, semaphores", "PingPongOneCpu/semaphore",
     "PingPongOneCpu/sem_t", "a `sem_t` pair", 1.0),
    ("ping-pong round trip on one processor, events", "PingPongOneCpu/event",
     "PingPongOneCpu/sem_t", "a `sem_t` pair", 1.0),
    ("message send+receive, one thread", "SendReceive/library", "SendReceive/moodycamel",
     "moodycamel BlockingConcurrentQueue", 1.0),
    ("message send+receive, one thread", "SendReceive/library", "SendReceive/condvar_ring",
     "`std::mutex`+`condition_variable` ring", None),
    ("message send+receive, one thread", "SendReceive/library", "SendReceive/mq",
     "POSIX `mq_send`+`mq_receive`", None),
    ("messages 1→1, per message", "Throughput/library/pairs:1", "Throughput/condvar_ring/pairs:1",
     "`std::mutex`+`condition_variable` ring", 1.0),
    ("messages 1→1, per message", "Throughput/library/pairs:1", "Throughput/moodycamel/pairs:1",
     "moodycamel BlockingConcurrentQueue", 1.0),
    ("messages 4→4, per message", "Throughput/library/pairs:4", "Throughput/moodycamel/pairs:4",
     "moodycamel BlockingConcurrentQueue", 1.0),
    ("messages 4→4, per message", "Throughput/library/pairs:4", "Throughput/mq/pairs:4",
     "POSIX mq", 0.25),
    ("messages 4→4, per message", "Throughput/library/pairs:4", "Throughput/condvar_ring/pairs:4",
     "`std::mutex`+`condition_variable` ring", None),
    ("messages 8→8, per message", "Throughput/library/pairs:8", "Throughput/moodycamel/pairs:8",
     "moodycamel BlockingConcurrentQueue", None),
    ("messages 8→8, per message", "Throughput/library/pairs:8", "Throughput/mq/pairs:8",
     "POSIX mq", None),
    ("messages 8→8, per message", "Throughput/library/pairs:8", "Throughput/condvar_ring/pairs:8",
     "`std::mutex`+`condition_variable` ring", None),
    ("fixed-size element cycle, one thread", "Cycle/library", "Cycle/moodycamel",
     "two moodycamel queues of addresses", 1.5),
    ("fixed-size element cycle, one thread", "Cycle/library", "Cycle/condvar_ring",
     "two condition-variable rings of addresses", None),
    ("fixed-size elements, producer→consumer", "ProducerConsumer/library",
     "ProducerConsumer/moodycamel", "two moodycamel queues of addresses", 1.0),
    ("fixed-size elements, producer→consumer", "ProducerConsumer/library",
     "ProducerConsumer/condvar_ring", "two condition-variable rings of addresses", None),
    ("variable-size element cycle", "VarCycle/library", "VarCycle/minimal_ring",
     "a minimal ring under one lock", 1.0),
    ("`OSTime_TimerToDateTime`", "TimerToDateTime/library", "TimerToDateTime/days_from_civil",
     "the bare days-from-civil arithmetic", 1.1),
    ("`OSTime_TimerToDateTime`", "TimerToDateTime/library", "TimerToDateTime/gmtime_r",
     "`gmtime_r`", 0.25),
    ("`OSTime_DateTimeToTimer`", "DateTimeToTimer/library", "DateTimeToTimer/days_from_civil",
     "the bare days-from-civil arithmetic", 1.1),
    ("`OSTime_DateTimeToTimer`", "DateTimeToTimer/library", "DateTimeToTimer/timegm",
     "`timegm`", 0.1),
    ("`OSThread_Start` to entry", "StartToEntry/library", "StartToEntry/pthread",
     "`pthread_create` to entry", None),
    ("thread end to `OSThread_WaitFor`", "EndToWait/library", "EndToWait/pthread",
     "thread end to `pthread_join`", None),
    ("`OSTime_GetTimer`, TZ unset", "GetTimer/library_tz_unset", "GetTimer/gettimeofday",
     "`gettimeofday`", 2.0),
    ("`OSTime_GetTimer`, TZ set", "GetTimer/library_tz_set", "GetTimer/gettimeofday",
     "`gettimeofday`", 2.0),
]

# Goals that are a time rather than a ratio: (operation, benchmark, limit in ns, goal text).
ABSOLUTE_ROWS = [
    ("`OSThread_WaitFor` after the thread's end", "EndToWait/library", 1e6, "returns within 1 ms"),
]

# What holds a row back while its goal is unmet; shown only then. Keep these
# in step with the library when its hot paths change.
LIMITS = {
    "EnterLeave/library": "one compare-and-swap each way behind a call through the shared object",
    "PostTake/semaphore": "a compare-and-swap each way and a look at the waiter count, behind a call "
                          "through the shared object",
    "PostTake/event": "the semaphore's path",
    "PingPong/semaphore": "the partner's answer has to arrive within the few microseconds of the spin",
    "PingPong/event": "the partner's answer has to arrive within the few microseconds of the spin",
    "PingPongOneCpu/semaphore": "a waiter cannot see that its partner shares its CPU: after its spins "
                                "have failed it still spins four rounds before each sleep, and it "
                                "switches to asynchronous cancellation around the sleep",
    "PingPongOneCpu/event": "as for the semaphore: four rounds of spin and the cancellation switch "
                            "around each sleep",
    "SendReceive/library": "one lock round trip per call (two per message) and the exact count, against "
                           "moodycamel's lock-free per-producer blocks; within the rounds' spread",
    "Throughput/library": "one lock for both ends of the ring, which the urgent send at the head and the "
                          "exact bounded count need; moodycamel gives every producer a lock-free "
                          "sub-queue. Receivers that find the ring empty sleep after a spin of a few "
                          "microseconds (moodycamel spins some ten thousand rounds), and senders "
                          "that find it full can only yield and retry",
    "Cycle/library": "a lock round trip and a semaphore step for each of the four calls",
    "ProducerConsumer/library": "the consumer outruns the producer and sleeps once its spin of a few "
                                "microseconds fails, so many elements cost a wake-up through the kernel; "
                                "moodycamel's semaphore spins some ten thousand rounds first",
    "VarCycle/library": "the queue's lock for each of the four steps",
    "TimerToDateTime/library": "the call through the shared object, on a conversion already faster than "
                               "the bare table algorithm",
    "GetTimer/library_tz_unset": "a read of the coarse monotonic clock beside gettimeofday, and once a second "
                                 "a look at /etc/localtime under the zone lock",
    "GetTimer/library_tz_set": "a read of the coarse monotonic clock beside gettimeofday, and once a second "
                               "a tzset under the zone lock",
    "EndToWait/library": "the thread's end wakes the waiter through the kernel",
}


def base_name(name):
    """The benchmark name without the options Google Benchmark appends."""
    return re.sub(r"/(min_time:[0-9.]+|real_time|manual_time|iterations:\d+|repeats:\d+)", "", name)


def load(results):
    """{benchmark: {round: record}} from <binary>.<round>.json files."""
    runs = defaultdict(dict)
    context = None
    for path in sorted(glob.glob(os.path.join(results, "*.json"))):
        round_number = int(path.rsplit(".", 2)[1])
        with open(path, encoding="utf-8") as handle:
            data = json.load(handle)
        context = context or data.get("context")
        for record in data.get("benchmarks", []):
            if record.get("run_type", "iteration") != "iteration":
                continue
            runs[base_name(record["name"])][round_number] = record
    return runs, context or {}


def cost_ns(record):
    """Time per operation: per message or element where the benchmark counts them."""
    if record.get("error_occurred"):
        return None
    if record.get("items_per_second"):
        return 1e9 / record["items_per_second"]
    return record["real_time"] * UNIT_NS[record.get("time_unit", "ns")]


def paired_ratios(runs, library, peer):
    ratios = []
    for round_number, record in runs.get(library, {}).items():
        other = runs.get(peer, {}).get(round_number)
        if other is None:
            continue
        a, b = cost_ns(record), cost_ns(other)
        if a is not None and b:
            ratios.append(a / b)
    return ratios


def errors_of(runs, name):
    return sorted({r.get("error_message", "") for r in runs.get(name, {}).values() if r.get("error_occurred")})


def median_cost(runs, name):
    costs = [c for c in (cost_ns(r) for r in runs.get(name, {}).values()) if c is not None]
    return statistics.median(costs) if costs else None


def show_time(ns):
    if ns is None:
        return "—"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def goal_of(goal, cpus):
    """The highest ratio that meets the goal, and the goal as written."""
    if goal == "pingpong":
        return (0.25, "≤ 0.25×") if cpus > 1 else (1.0, "≤ 1.0× (one processor)")
    if goal is None:
        return None, "—"
    return goal, f"≤ {goal}×"


def verdict(median, limit, library):
    if limit is None or median is None:
        return "—"
    if median <= limit:
        return "met"
    why = LIMITS.get(library) or LIMITS.get(library.split("/pairs")[0], "")
    return f"**not met**: {median / limit:.2f}× the goal" + (f" ({why})" if why else "")


def ratio_rows(runs, cpus):
    lines = [
        "| operation | against | library | peer | ratio (median) | spread (min–max) | goal | verdict |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for operation, library, peer, peer_text, goal in ROWS:
        limit, goal_text = goal_of(goal, cpus)
        ratios = paired_ratios(runs, library, peer)
        if not ratios:
            reasons = errors_of(runs, library) + errors_of(runs, peer)
            missing = "not run" if peer not in runs or library not in runs else "no paired round"
            note = "; ".join(reasons) if reasons else missing
            lines.append(f"| {operation} | {peer_text} | — | — | — | — | {goal_text} | {note} |")
            continue
        median = statistics.median(ratios)
        lines.append(
            f"| {operation} | {peer_text} | {show_time(median_cost(runs, library))} | "
            f"{show_time(median_cost(runs, peer))} | {median:.2f}× | "
            f"{min(ratios):.2f}–{max(ratios):.2f}× | {goal_text} | {verdict(median, limit, library)} |")
    return lines


def absolute_rows(runs):
    lines = ["| operation | median | slowest round | goal | verdict |", "|---|---|---|---|---|"]
    for operation, name, limit_ns, goal_text in ABSOLUTE_ROWS:
        costs = [c for c in (cost_ns(r) for r in runs.get(name, {}).values()) if c is not None]
        if not costs:
            lines.append(f"| {operation} | — | — | {goal_text} | not run |")
            continue
        median = statistics.median(costs)
        verdict_text = "met" if median <= limit_ns else (
            f"**not met**: {median / limit_ns:.0f}× the goal ({LIMITS.get(name, '')})")
        lines.append(f"| {operation} | {show_time(median)} | {show_time(max(costs))} | "
                     f"{goal_text} | {verdict_text} |")
    return lines


def allocation_lines(runs):
    """Allocations the library's timed loops made, where the binaries counted them."""
    library_names = sorted({row[1] for row in ROWS})
    counted, allocating = [], []
    for name in library_names:
        records = [r for r in runs.get(name, {}).values() if "allocations" in r]
        if not records:
            continue
        counted.append(name)
        per_operation = max(r["allocations"] / max(1, r["iterations"]) for r in records)
        if per_operation > 0:
            why = LIMITS.get(name)
            allocating.append(f"`{name}` {per_operation:.3g} per operation" + (f" ({why})" if why else ""))
    if not counted:
        return ["Allocations after creation (goal: none) were not counted in this build."]
    verdict_text = "met" if not allocating else "**not met**: " + "; ".join(allocating)
    return [
        f"Allocations after creation (goal: none), counted by the benchmarks' own malloc in the "
        f"timed loops of {len(counted)} library benchmarks (the threaded throughput runs, which "
        f"start threads in the loop, are not counted): {verdict_text}.",
    ]


def throughput_series(runs):
    """{contender: [(pairs, median messages per second)]}."""
    series = defaultdict(list)
    for name, rounds in runs.items():
        match = re.fullmatch(r"Throughput/([^/]+)/pairs:(\d+)", name)
        if not match:
            continue
        rates = [r["items_per_second"] for r in rounds.values()
                 if not r.get("error_occurred") and "items_per_second" in r]
        if rates:
            series[match.group(1)].append((int(match.group(2)), statistics.median(rates)))
    return {k: sorted(v) for k, v in series.items()}


def svg_plot(series):
    width, height, left, right, top, bottom = 640, 400, 70, 170, 30, 50
    plot_w, plot_h = width - left - right, height - top - bottom
    all_pairs = sorted({p for points in series.values() for p, _ in points}) or [1]
    top_rate = max((rate for points in series.values() for _, rate in points), default=1.0)
    step = nice_step(top_rate / 1e6)
    y_max = step * max(1, -(-top_rate / 1e6 // step))
    span = max(1, all_pairs[-1] - all_pairs[0])
    x_of = {p: left + plot_w * (p - all_pairs[0]) / span for p in all_pairs}

    def y_of(rate):
        return top + plot_h * (1 - rate / 1e6 / y_max)

    colours = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b"]
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="18" font-size="14">16-byte messages per second, '
           'N producers to N consumers (median of rounds)</text>']
    ticks = int(round(y_max / step))
    for i in range(ticks + 1):
        value = step * i
        y = y_of(value * 1e6)
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + plot_w}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end">{value:g} M</text>')
    for p, x in x_of.items():
        out.append(f'<line x1="{x:.1f}" y1="{top}" x2="{x:.1f}" y2="{top + plot_h}" stroke="#eee"/>')
        out.append(f'<text x="{x:.1f}" y="{top + plot_h + 18}" text-anchor="middle">{p}→{p}</text>')
    out.append(f'<text x="{left + plot_w / 2}" y="{height - 8}" text-anchor="middle">'
               'producers → consumers</text>')
    out.append(f'<rect x="{left}" y="{top}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#333"/>')
    for i, (name, points) in enumerate(sorted(series.items())):
        colour = colours[i % len(colours)]
        path = " ".join(f"{x_of[p]:.1f},{y_of(rate):.1f}" for p, rate in points)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for p, rate in points:
            out.append(f'<circle cx="{x_of[p]:.1f}" cy="{y_of(rate):.1f}" r="3" fill="{colour}"/>')
        y = top + 20 + 20 * i
        out.append(f'<line x1="{width - right + 15}" y1="{y}" x2="{width - right + 35}" y2="{y}" '
                   f'stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{width - right + 40}" y="{y + 4}">{name}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def nice_step(span):
    """A round grid step giving about five lines up to span."""
    raw = max(span, 1e-9) / 5
    magnitude = 10 ** math.floor(math.log10(raw))
    return next(magnitude * f for f in (1, 2, 2.5, 5, 10) if magnitude * f >= raw)


def cmake_cache(tree, key):
    try:
        with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as handle:
            for line in handle:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def machine(tree, context):
    model = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as handle:
            model = next((line.split(":", 1)[1].strip() for line in handle
                          if line.startswith("model name")), "")
    except OSError:
        pass
    compiler = cmake_cache(tree, "CMAKE_CXX_COMPILER")
    version = ""
    if compiler:
        try:
            version = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                                     check=False).stdout.splitlines()[0]
        except (OSError, IndexError):
            pass
    load = context.get("load_avg", [])
    return [
        f"- CPU: {model or platform.processor() or 'unknown'}, {os.cpu_count()} processors online "
        f"({context.get('num_cpus', '?')} seen by the benchmarks)",
        f"- Kernel: {platform.system()} {platform.release()} ({platform.machine()})",
        f"- Compiler: {version or compiler or 'unknown'}; build type "
        f"{cmake_cache(tree, 'CMAKE_BUILD_TYPE') or 'unknown'}",
        f"- Run: {context.get('date', '?')}; load average at the first binary's start: "
        f"{', '.join(f'{x:.2f}' for x in load) or '?'} (a shared machine: compare ratios, not times)",
    ]


def markdown(runs, context, tree, rounds, svg_name):
    cpus = os.cpu_count() or 1
    lines = [
        "# Performance",
        "",
        "Generated by `scripts/run-bench`; do not edit by hand. Each ratio is the library's cost "
        "divided by the peer's, both measured in the same process in the same round; the table "
        f"gives the median over {rounds} rounds and the lowest and highest round. Lower is better. "
        "Queue rows with threads compare the time per message or element. A goal of \"—\" marks a row shown for "
        "comparison only.",
        "",
        "## Machine",
        "",
        *machine(tree, context),
        "",
        "## Ratios",
        "",
        *ratio_rows(runs, cpus),
        "",
        "## Times",
        "",
        *absolute_rows(runs),
        "",
        *allocation_lines(runs),
        "",
        "## Message throughput",
        "",
        f"![messages per second against producers and consumers]({svg_name})",
        "",
        "| contender | " + " | ".join(f"{p}→{p}" for p in (1, 4, 8)) + " |",
        "|---|---|---|---|",
    ]
    for name, points in sorted(throughput_series(runs).items()):
        by_pairs = dict(points)
        cells = [f"{by_pairs[p] / 1e6:.2f} M/s" if p in by_pairs else "—" for p in (1, 4, 8)]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    labels = sorted({f"{name}: {r['label']}" for name, rs in runs.items() for r in rs.values() if r.get("label")})
    if labels:
        lines += ["", "Notes from the benchmarks: " + "; ".join(labels) + "."]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--results", required=True)
    parser.add_argument("--tree", required=True)
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--svg", required=True)
    args = parser.parse_args()
    runs, context = load(args.results)
    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    os.makedirs(os.path.dirname(os.path.abspath(args.svg)), exist_ok=True)
    rounds = len({int(p.rsplit(".", 2)[1]) for p in glob.glob(os.path.join(args.results, "*.json"))})
    with open(args.svg, "w", encoding="utf-8") as handle:
        handle.write(svg_plot(throughput_series(runs)))
    svg_name = os.path.relpath(args.svg, os.path.dirname(os.path.abspath(args.markdown)))
    with open(args.markdown, "w", encoding="utf-8") as handle:
        handle.write(markdown(runs, context, args.tree, rounds, svg_name))


if __name__ == "__main__":
    main()
