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

# The bounded peers that keep the queues' promises (a capacity, one order
# across producers), and the others, as each row's benchmark suffix, the
# peer as written, and for messages the goals by shape.
BOUNDED_PEERS = [
    ("tbb_try_push", "TBB `concurrent_bounded_queue`, `try_push`", 1.0),
    ("tbb_push", "TBB `concurrent_bounded_queue`, blocking `push`", 1.0),
    ("boost_sem", "`boost::lockfree::queue` fixed-size + `sem_t`", 1.0),
    ("sequence_ring", "a sequence-numbered ring (Vyukov's) + futex", 1.5),
]
GOAL_SHAPES = {"one thread", (1, 1), (4, 4), (4, 1), (8, 1), (8, 8), (16, 16)}
MOODYCAMEL_GOALS = {"one thread": 1.0, (1, 1): 1.0, (4, 4): 1.0, (4, 1): 1.5, (8, 1): 1.5}
MQ_GOALS = {(4, 4): 0.25}


def message_rows(shape):
    """The rows of one shape of messages: "one thread" or (producers, consumers)."""
    if shape == "one thread":
        operation, name = "message send+receive, one thread", "SendReceive/{}"
    else:
        operation = f"messages {shape[0]}→{shape[1]}, per message"
        name = f"Throughput/{{}}/producers:{shape[0]}/consumers:{shape[1]}"
    rows = [(operation, name.format("library"), name.format(peer), text, goal if shape in GOAL_SHAPES else None)
            for peer, text, goal in BOUNDED_PEERS]
    rows.append((operation, name.format("library"), name.format("moodycamel"), "moodycamel BlockingConcurrentQueue",
                 MOODYCAMEL_GOALS.get(shape)))
    if shape == "one thread" or shape[0] == shape[1] and shape[0] >= 4:
        rows.append((operation, name.format("library"), name.format("mq"), "POSIX mq", MQ_GOALS.get(shape)))
    rows.append((operation, name.format("library"), name.format("condvar_ring"),
                 "`std::mutex`+`condition_variable` ring", None))
    return rows


def element_rows(shape):
    """The rows of fixed-size elements: "one thread" (the cycle) or a number of pairs."""
    if shape == "one thread":
        operation, name = "fixed-size element cycle, one thread", "Cycle/{}"
    else:
        noun = "producer→1 consumer" if shape == 1 else f"producers→{shape} consumers"
        operation, name = f"fixed-size elements, {shape} {noun}", f"ProducerConsumer/{{}}/pairs:{shape}"
    goals = shape in ("one thread", 1)
    rows = [(operation, name.format("library"), name.format(peer), f"two queues of addresses: {text}",
             goal if goals else None) for peer, text, goal in BOUNDED_PEERS]
    moodycamel_goal = {"one thread": 1.5, 1: 1.0}.get(shape)
    rows.append((operation, name.format("library"), name.format("moodycamel"), "two moodycamel queues of addresses",
                 moodycamel_goal))
    rows.append((operation, name.format("library"), name.format("condvar_ring"),
                 "two condition-variable rings of addresses", None))
    return rows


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
    ("ping-pong round trip, threads pinned apart, semaphores", "PingPong/semaphore", "PingPong/sem_t",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong round trip, threads pinned apart, semaphores", "PingPong/semaphore", "PingPong/sem_t_polling",
     "a `sem_t` pair polling `sem_trywait` 100 times", 1.5),
    ("ping-pong round trip, threads pinned apart, events", "PingPong/event", "PingPong/sem_t",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong round trip, threads pinned apart, events", "PingPong/event", "PingPong/sem_t_polling",
     "a `sem_t` pair polling `sem_trywait` 100 times", 1.5),
    ("ping-pong round trip, unpinned, semaphores", "PingPongUnpinned/semaphore", "PingPongUnpinned/sem_t",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong round trip, unpinned, semaphores", "PingPongUnpinned/semaphore",
     "PingPongUnpinned/sem_t_polling", "a `sem_t` pair polling `sem_trywait` 100 times", 1.5),
    ("ping-pong round trip, unpinned, events", "PingPongUnpinned/event", "PingPongUnpinned/sem_t",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong round trip, unpinned, events", "PingPongUnpinned/event", "PingPongUnpinned/sem_t_polling",
     "a `sem_t` pair polling `sem_trywait` 100 times", 1.5),
    ("ping-pong after 200 slow round trips, pinned apart, semaphores",
     "PingPongAfterSlowPhase/semaphore#round_trip_ns", "PingPongAfterSlowPhase/sem_t#round_trip_ns",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong after 200 slow round trips, pinned apart, semaphores",
     "PingPongAfterSlowPhase/semaphore#round_trip_ns", "PingPongAfterSlowPhase/sem_t_polling#round_trip_ns",
     "a `sem_t` pair polling `sem_trywait` 100 times", 1.5),
    ("ping-pong after 200 slow round trips, unpinned, semaphores",
     "PingPongUnpinnedAfterSlowPhase/semaphore#round_trip_ns", "PingPongUnpinnedAfterSlowPhase/sem_t#round_trip_ns",
     "a `sem_t` pair", "pingpong"),
    ("ping-pong after 200 slow round trips, unpinned, semaphores",
     "PingPongUnpinnedAfterSlowPhase/semaphore#round_trip_ns",
     "PingPongUnpinnedAfterSlowPhase/sem_t_polling#round_trip_ns",
     "a `sem_t` pair polling `sem_trywait` 100 times", 1.5),
    ("ping-pong round trip, whole process on one processor, semaphores", "PingPongOneCpu/semaphore#round_trip_ns",
     "PingPongOneCpu/sem_t#round_trip_ns", "a `sem_t` pair", 1.05),
    ("ping-pong round trip, whole process on one processor, events", "PingPongOneCpu/event#round_trip_ns",
     "PingPongOneCpu/sem_t#round_trip_ns", "a `sem_t` pair", 1.05),
    ("processor time a waiter spins before it sleeps, no partner answering", "SpinBeforeSleep/semaphore#spin_ns",
     "PingPong/sem_t#handover_ns", "one sleep and wake-up through the kernel (half a `sem_t` round trip)", 1.0),
    ("processor time of that whole wait (spin, sleep, wake-up)", "SpinBeforeSleep/semaphore",
     "SpinBeforeSleep/semaphore#sleep_cpu_ns", "processor time of a `sem_t` wait's sleep and wake-up", None),
    ("`OSEventFlags_Set`+`WaitFor(0)`, any", "FlagsSetWaitAny/library", "FlagsSetWaitAny/condvar",
     "`std::mutex`+`condition_variable` flag group", 1.0),
    ("`OSEventFlags_Set`+`WaitFor(0)`, any", "FlagsSetWaitAny/library", "FlagsSetWaitAny/cmsis",
     "flag group with CMSIS-RTOS2's semantics", 1.0),
    ("`OSEventFlags_Set`+`WaitFor(0)`, all", "FlagsSetWaitAll/library", "FlagsSetWaitAll/condvar",
     "`std::mutex`+`condition_variable` flag group", 1.0),
    ("`OSEventFlags_Set`+`WaitFor(0)`, all", "FlagsSetWaitAll/library", "FlagsSetWaitAll/cmsis",
     "flag group with CMSIS-RTOS2's semantics", 1.0),
    ("ping-pong round trip, event flags", "FlagsPingPong/library", "FlagsPingPong/condvar",
     "`std::mutex`+`condition_variable` flag group", "pingpong"),
    ("ping-pong round trip, event flags", "FlagsPingPong/library", "FlagsPingPong/cmsis",
     "flag group with CMSIS-RTOS2's semantics", "pingpong"),
    ("`SCHED_FIFO` taker's wake-up after a post, p50", "WakeLatency/semaphore#p50_ns",
     "WakeLatency/sem_t#p50_ns", "a `sem_t` pair", 1.0),
    ("`SCHED_FIFO` taker's wake-up after a post, p99", "WakeLatency/semaphore#p99_ns",
     "WakeLatency/sem_t#p99_ns", "a `sem_t` pair", 1.0),
    ("`SCHED_FIFO` taker's wake-up after a post, max", "WakeLatency/semaphore#max_ns",
     "WakeLatency/sem_t#max_ns", "a `sem_t` pair", 1.2),
    *[row for shape in ("one thread", (1, 1), (2, 2), (4, 4), (4, 1), (8, 1), (8, 8), (16, 16))
      for row in message_rows(shape)],
    *[row for shape in ("one thread", 1, 2, 4, 8, 16) for row in element_rows(shape)],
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
    ("periodic timer firing's lateness, p50", "FiringLatency/library#p50_ns",
     "FiringLatency/timer_create#p50_ns", "`timer_create`+`SIGEV_THREAD`", None),
    ("periodic timer firing's lateness, p99", "FiringLatency/library#p99_ns",
     "FiringLatency/timer_create#p99_ns", "`timer_create`+`SIGEV_THREAD`", None),
    ("periodic timer firing's lateness, max", "FiringLatency/library#max_ns",
     "FiringLatency/timer_create#max_ns", "`timer_create`+`SIGEV_THREAD`", None),
    ("periodic timer firing's lateness, p50", "FiringLatency/library#p50_ns",
     "FiringLatency/clock_nanosleep#p50_ns", "a thread looping on `clock_nanosleep`", None),
    ("periodic timer firing's lateness, p99", "FiringLatency/library#p99_ns",
     "FiringLatency/clock_nanosleep#p99_ns", "a thread looping on `clock_nanosleep`", None),
    ("periodic timer firing's lateness, max", "FiringLatency/library#max_ns",
     "FiringLatency/clock_nanosleep#max_ns", "a thread looping on `clock_nanosleep`", None),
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
    "EnterLeave/library": "one compare-and-swap each way behind a call through the shared object, the "
                          "call guard of the suspension machine (about 0.05× of the ratio), and the owner's "
                          "incarnation beside its id",
    "PostTake/semaphore": "a compare-and-swap each way and a look at the waiter count, behind a call "
                          "through the shared object",
    "PostTake/event": "the semaphore's path",
    "PingPong": "a partner that answers later than the spin's bound (about one wake-up through the kernel) "
                "is met asleep",
    "PingPongUnpinned": "the scheduler tends to put the two threads of a sem_t pair, which always sleep, on "
                        "one processor, where a hand-over through the kernel costs a few microseconds; a "
                        "partner that answers later than the spin's bound (about one wake-up through the "
                        "kernel), as one preempted on a loaded machine does, is met asleep; where both "
                        "threads share a processor the waiter sleeps at once, as a sem_t waiter does",
    "PingPongAfterSlowPhase": "the first quick round trips wake a partner still asleep from the slow phase",
    "PingPongUnpinnedAfterSlowPhase": "the first quick round trips wake a partner still asleep from the slow "
                                      "phase, and an unpinned partner preempted on a loaded machine answers "
                                      "later than the spin's bound",
    "PingPongOneCpu/semaphore": "no spin on one processor; the library's call guard and its switch to "
                                "asynchronous cancellation around each sleep",
    "PingPongOneCpu/event": "as for the semaphore, and the event's own handle check",
    "SpinBeforeSleep/semaphore": "the spin's bound is a fixed time (ten microseconds), not measured on the "
                                 "machine",
    "FlagsSetWaitAny/library": "a compare-and-swap each way behind a call through the shared object",
    "FlagsSetWaitAll/library": "a compare-and-swap each way behind a call through the shared object",
    "FlagsPingPong/library": "a wait that finds its flag clear queues under the object's lock, and the "
                             "Set that serves it takes that lock too; a partner that answers later than "
                             "the spin's bound is met asleep",
    "SendReceive/library": "a lock at each end, each taken and left: four read-modify-writes a pair (the "
                           "counters go out with plain release stores), against the ring's two "
                           "compare-and-swaps and one fence and moodycamel's per-producer block; the locks "
                           "are what keep the urgent send at the head, Peek, the refusal of a full queue at "
                           "once, and priority inheritance. Tried: a shared count and shared room (eight "
                           "read-modify-writes a pair, the previous queue), a counter per end published "
                           "with sequentially consistent stores (six), each end's counter and lock on lines "
                           "of their own, the other end's counter read only when the value last read shows "
                           "no room or no message",
    "WakeLatency/semaphore": "the wake-up goes through the same futex call as sem_post's; the library adds "
                             "its look at the waiter count and the switch to asynchronous cancellation "
                             "around the sleep",
    "Throughput/library": "a lock at each end of the ring: senders queue for the tail's lock, receivers "
                          "for the head's (kept because the urgent send writes at the head, Peek shows it, "
                          "a full queue is refused at once, and both locks inherit priority, so no thread "
                          "ever waits on a step another has half done); the sequence-numbered ring claims "
                          "slots with one compare-and-swap each and lets a receiver spin on a preempted "
                          "producer's slot; moodycamel gives every producer a sub-queue of its own and "
                          "grows (allocates) where the library refuses a full queue and its sender yields. "
                          "Tried: one lock for both ends, then shared counts of room and messages (the "
                          "previous queues); now each end writes only its own counter, reads the other "
                          "end's only when the value it last read shows no room or no message, and looks "
                          "without its lock first, so a full or empty queue leaves the locks alone. "
                          "Weighed and left for later: slots claimed without a lock, each holding its "
                          "writer's thread id in the kernel's priority-inheriting futex format so that a "
                          "receiver meeting a half-written slot lends its priority (needs its own model "
                          "of the hand-over and of slots reused a lap later)",
    "Throughput/library/producers:1/consumers:1": "a consumer that finds the ring empty spins, then "
                                                  "sleeps, and its producer's next send wakes it through "
                                                  "the kernel; on a loaded machine either thread may be "
                                                  "preempted, so the rounds spread widely (see the spread "
                                                  "column); the ring and moodycamel take no lock, so a "
                                                  "preempted peer thread holds up nobody's claim",
    "Throughput/library/producers:8/consumers:1": "as for four producers: all of them queue for the "
                                                  "tail's lock, whose hand-over under contention goes "
                                                  "through the kernel",
    "Throughput/library/producers:4/consumers:1": "every producer takes the tail's lock, so they queue "
                                                  "for it where the ring's each claim a slot with one "
                                                  "compare-and-swap and moodycamel's write a sub-queue of "
                                                  "their own; a full ring sends them to sched_yield (they "
                                                  "now refuse without the lock)",
    "Cycle/library": "each of the four calls takes a semaphore unit outside the ring's lock, then the "
                     "lock, and changes the ring's count, which both ends of a ring share: four "
                     "read-modify-writes a call, sixteen a cycle, against two per hand-over for the "
                     "peers' rings of addresses. The take must claim its unit before its lock (a clear "
                     "may overtake a claimed unit, and a put made meanwhile stays for the next taker), "
                     "and the record keeps each ring's count in one word. Tried: the semaphore calls "
                     "without their second family check and call depth; a count per end (left: the "
                     "count's one word is part of the record's layout)",
    "ProducerConsumer/library": "each hand-over is a semaphore step and the lock of one end of a ring; "
                                "with several pairs the threads at one end queue for its lock, and a "
                                "consumer whose spin fails sleeps in the kernel; the peers' rings of "
                                "addresses claim slots with one compare-and-swap. Tried: one critical "
                                "section for both rings (the previous queue), the spin before a sleep "
                                "raised from 256 to 2048 rounds, the semaphores reached without a second "
                                "family check",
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


def split_metric(name):
    """"Benchmark#counter" names a counter of the benchmark instead of its time."""
    benchmark, _, counter = name.partition("#")
    return benchmark, counter or None


def cost_ns(record, counter=None):
    """Time per operation: per message or element where the benchmark counts them."""
    if record.get("error_occurred"):
        return None
    if counter:
        return record.get(counter)
    if record.get("items_per_second"):
        return 1e9 / record["items_per_second"]
    return record["real_time"] * UNIT_NS[record.get("time_unit", "ns")]


def paired_ratios(runs, library, peer):
    (library, library_counter), (peer, peer_counter) = split_metric(library), split_metric(peer)
    ratios = []
    for round_number, record in runs.get(library, {}).items():
        other = runs.get(peer, {}).get(round_number)
        if other is None:
            continue
        a, b = cost_ns(record, library_counter), cost_ns(other, peer_counter)
        if a is not None and b:
            ratios.append(a / b)
    return ratios


def errors_of(runs, name):
    name = split_metric(name)[0]
    return sorted({r.get("error_message", "") for r in runs.get(name, {}).values() if r.get("error_occurred")})


def median_cost(runs, name):
    name, counter = split_metric(name)
    costs = [c for c in (cost_ns(r, counter) for r in runs.get(name, {}).values()) if c is not None]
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


def limit_of(library):
    """The LIMITS entry of a benchmark, or of its family (the name before its arguments)."""
    name = split_metric(library)[0]
    while name:
        if name in LIMITS:
            return LIMITS[name]
        name = name.rpartition("/")[0]
    return ""


def verdict(ratios, limit, library):
    """Met only if the goal holds in every round: the spread decides, not the median."""
    if limit is None or not ratios:
        return "—"
    worst = max(ratios)
    if worst <= limit:
        return "met"
    held = sum(1 for r in ratios if r <= limit)
    rounds = f"; met in {held} of {len(ratios)} rounds" if held else ""
    why = limit_of(library)
    return (f"**not met**: worst round {worst / limit:.2f}× the goal, median "
            f"{statistics.median(ratios) / limit:.2f}×{rounds}" + (f" ({why})" if why else ""))


def cpu_list(mask):
    """"0-3,7" from a bit per processor."""
    cpus = [cpu for cpu in range(64) if int(mask) >> cpu & 1]
    spans, start = [], None
    for i, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            spans.append(f"{start}" if start == cpu else f"{start}–{cpu}")
            start = None
    return ",".join(spans) or "?"


def facts_of(runs, name):
    """The most threads the row's process had, and every processor its threads ran on."""
    records = runs.get(split_metric(name)[0], {}).values()
    threads = max((int(r.get("threads", 0)) for r in records), default=0)
    mask = 0
    for r in records:
        mask |= int(r.get("cpus", 0))
    return (str(threads) if threads else "?"), (cpu_list(mask) if mask else "?")


def facts_text(runs, library, peer):
    (lt, lc), (pt, pc) = facts_of(runs, library), facts_of(runs, peer)
    threads = lt if lt == pt else f"{lt} / {pt}"
    cpus = lc if lc == pc else f"{lc} / {pc}"
    return threads, cpus


def ratio_rows(runs, cpus):
    lines = [
        "| operation | against | threads | processors | library | peer | ratio (median) | spread (min–max) "
        "| goal | verdict |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for operation, library, peer, peer_text, goal in ROWS:
        limit, goal_text = goal_of(goal, cpus)
        ratios = paired_ratios(runs, library, peer)
        if not ratios:
            reasons = errors_of(runs, library) + errors_of(runs, peer)
            missing = "not run" if peer not in runs or library not in runs else "no paired round"
            note = "; ".join(reasons) if reasons else missing
            lines.append(f"| {operation} | {peer_text} | — | — | — | — | — | — | {goal_text} | {note} |")
            continue
        median = statistics.median(ratios)
        threads, processors = facts_text(runs, library, peer)
        lines.append(
            f"| {operation} | {peer_text} | {threads} | {processors} | {show_time(median_cost(runs, library))} | "
            f"{show_time(median_cost(runs, peer))} | {median:.2f}× | "
            f"{min(ratios):.2f}–{max(ratios):.2f}× | {goal_text} | {verdict(ratios, limit, library)} |")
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
    library_names = sorted({split_metric(row[1])[0] for row in ROWS})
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


PAIRS = (1, 2, 4, 8, 16)

# (title, pattern of the benchmark names with the contender and the pair count).
PANELS = [
    ("16-byte messages, N producers to N consumers",
     r"Throughput/([^/]+)/producers:(\d+)/consumers:\2"),
    ("fixed-size elements, N producers to N consumers", r"ProducerConsumer/([^/]+)/pairs:(\d+)"),
]


def pair_series(runs, pattern):
    """{contender: [(pairs, median ns per item)]}."""
    series = defaultdict(list)
    for name, rounds in runs.items():
        match = re.fullmatch(pattern, name)
        if not match:
            continue
        costs = [c for c in (cost_ns(r) for r in rounds.values()) if c]
        if costs:
            series[match.group(1)].append((int(match.group(2)), statistics.median(costs)))
    return {k: sorted(v) for k, v in series.items()}


def svg_panel(title, series, x0, width, height):
    """One panel: cost per item (logarithmic) against the number of pairs."""
    left, right, top, bottom = 70, 150, 30, 50
    plot_w, plot_h = width - left - right, height - top - bottom
    costs = [c for points in series.values() for _, c in points] or [1.0]
    low = 10 ** math.floor(math.log10(min(costs)))
    high = 10 ** math.ceil(math.log10(max(costs)))
    if high <= low:
        high = low * 10
    x_of = {p: x0 + left + plot_w * i / (len(PAIRS) - 1) for i, p in enumerate(PAIRS)}

    def y_of(cost):
        return top + plot_h * (1 - (math.log10(cost) - math.log10(low)) / (math.log10(high) - math.log10(low)))

    colours = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b"]
    out = [f'<text x="{x0 + left}" y="18" font-size="14">{title}</text>']
    decade = low
    while decade <= high * 1.0001:
        y = y_of(decade)
        out.append(f'<line x1="{x0 + left}" y1="{y:.1f}" x2="{x0 + left + plot_w}" y2="{y:.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{x0 + left - 6}" y="{y + 4:.1f}" text-anchor="end">{show_time(decade)}</text>')
        decade *= 10
    for p, x in x_of.items():
        out.append(f'<line x1="{x:.1f}" y1="{top}" x2="{x:.1f}" y2="{top + plot_h}" stroke="#eee"/>')
        out.append(f'<text x="{x:.1f}" y="{top + plot_h + 18}" text-anchor="middle">{p}→{p}</text>')
    out.append(f'<text x="{x0 + left + plot_w / 2}" y="{height - 8}" text-anchor="middle">'
               'pairs of producers and consumers; time per item, lower is better</text>')
    out.append(f'<rect x="{x0 + left}" y="{top}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#333"/>')
    for i, (name, points) in enumerate(sorted(series.items())):
        colour = colours[i % len(colours)]
        path = " ".join(f"{x_of[p]:.1f},{y_of(c):.1f}" for p, c in points if p in x_of)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        for p, c in points:
            if p in x_of:
                out.append(f'<circle cx="{x_of[p]:.1f}" cy="{y_of(c):.1f}" r="3" fill="{colour}"/>')
        y = top + 20 + 20 * i
        out.append(f'<line x1="{x0 + width - right + 15}" y1="{y}" x2="{x0 + width - right + 35}" y2="{y}" '
                   f'stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{x0 + width - right + 40}" y="{y + 4}">{name}</text>')
    return out


def svg_plot(runs):
    panel_w, height = 620, 400
    width = panel_w * len(PANELS)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>']
    for i, (title, pattern) in enumerate(PANELS):
        out += svg_panel(title + " (median of rounds)", pair_series(runs, pattern), i * panel_w, panel_w, height)
    out.append("</svg>")
    return "\n".join(out) + "\n"


def pair_tables(runs):
    lines = []
    for title, pattern in PANELS:
        lines += ["", f"{title}, time per item (median of rounds):", "",
                  "| contender | " + " | ".join(f"{p}→{p}" for p in PAIRS) + " |",
                  "|---" * (len(PAIRS) + 1) + "|"]
        for name, points in sorted(pair_series(runs, pattern).items()):
            by_pairs = dict(points)
            cells = [show_time(by_pairs[p]) if p in by_pairs else "—" for p in PAIRS]
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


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


def machine(tree, context, note):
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
    ] + ([f"- {note}"] if note else [])


def markdown(runs, context, tree, rounds, svg_name, note):
    cpus = os.cpu_count() or 1
    lines = [
        "# Performance",
        "",
        "Generated by `scripts/run-bench`; do not edit by hand. Each ratio is the library's cost "
        "divided by the peer's, both measured in the same process in the same round; the table "
        f"gives the median over {rounds} rounds and the lowest and highest round. Lower is better. "
        "Queue rows with threads compare the time per message or element; the wake-up rows compare "
        "percentiles of one run of 100 000 wake-ups per round. A verdict of \"met\" holds in every "
        "round (the worst round decides, not the median). Every row runs with at least one other "
        "thread alive in the process, as in an application (glibc's locks skip the bus lock while a "
        "process has a single thread): \"threads\" is the most the process had during the row, "
        "\"processors\" those its threads ran on (library / peer where they differ). A goal of "
        "\"—\" marks a row shown for comparison only.",
        "",
        "## Machine",
        "",
        *machine(tree, context, note),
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
        "## Cost against the number of producers and consumers",
        "",
        f"![time per item against producers and consumers]({svg_name})",
        *pair_tables(runs),
    ]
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
    parser.add_argument("--note", default="", help="a line on the machine's state during the run")
    args = parser.parse_args()
    runs, context = load(args.results)
    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    os.makedirs(os.path.dirname(os.path.abspath(args.svg)), exist_ok=True)
    rounds = len({int(p.rsplit(".", 2)[1]) for p in glob.glob(os.path.join(args.results, "*.json"))})
    with open(args.svg, "w", encoding="utf-8") as handle:
        handle.write(svg_plot(runs))
    svg_name = os.path.relpath(args.svg, os.path.dirname(os.path.abspath(args.markdown)))
    with open(args.markdown, "w", encoding="utf-8") as handle:
        handle.write(markdown(runs, context, args.tree, rounds, svg_name, args.note))


if __name__ == "__main__":
    main()
