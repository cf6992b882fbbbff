/*
 * The timer service (src/ostimer.cpp) with one timer: the service thread,
 * whose callback may do nothing, start its timer again, stop it or release
 * it; and a controller thread that starts the timer and then stops it,
 * releases it, or leaves it running. One lock guards every field, as in the
 * C++; the two futex words (`wakeups`, the service's sleep; `calls_ended`,
 * a waiting Stop's) are modelled with the kernel's compare-and-queue and a
 * wake that dequeues. Time is abstract: an armed timer may be due at any
 * moment, so the service may take it or sleep to its deadline, which comes.
 *
 * Checks: once the controller's Stop (or Release) returns, the callback is
 * not running, the timer is not armed, and the service never calls it again
 * (the controller starts it no more); a callback that stopped its own timer
 * is not called again; no record is touched after its free; a waiting Stop
 * is always woken (no invalid end state); and the service never sleeps
 * without a deadline while the timer is armed and no wake-up is on its way
 * (the monitor, at spin's timeout).
 *
 * Would have caught: a Stop that does not disarm again after the call it
 * waited out (the callback had started the timer again); a Stop that does
 * not wait for the call; a Start that wakes the service without advancing
 * its word, or a service that does not wake a waiting Stop; a Release from
 * the timer's own callback that frees the record at once; and a periodic
 * re-arm made after the call instead of before it, which undoes the
 * callback's own Stop.
 *
 * pan-flags: -DSAFETY
 * mutation: NO_SECOND_DISARM  Stop does not disarm the timer again after the call it waited out
 * mutation: NO_CALL_WAIT      Stop does not wait for a call that has begun
 * mutation: NO_START_BUMP     Start wakes the service without advancing wakeups
 * mutation: NO_STOPPER_WAKE   the service does not wake a Stop that waits for the call
 * mutation: FREE_IN_OWN_CALL  Release from the timer's own callback frees the record at once
 * mutation: REARM_AFTER_CALL  a periodic timer is re-armed after its call, not before
 */

#ifndef CALLS
#define CALLS 2
#endif

bool lock;
bool armed, periodic, calling, released, freed, in_call;
bool stop_done;         /* the controller's Stop or Release has returned */
bool stopped_in_call;   /* the callback stopped its own timer */
bool service_untimed;   /* the service sleeps without a deadline */
bool service_queued, stopper_queued;
byte wakeups, calls_ended, stoppers, calls;
/* What the controller does after its Start: stop, release, or nothing (and
   then the callback may release the timer itself). */
mtype = { STOPS, RELEASES, LEAVES };
mtype mode;

inline enter() { atomic { !lock -> lock = true } }
inline leave() { lock = false }

inline start_locked()
{
    armed = true;
#ifndef NO_START_BUMP
    wakeups++;
#endif
}

/* The callback, on the service thread: Stop and Release never wait there. */
inline callback()
{
    in_call = true;
    if
    :: true
    :: enter(); start_locked(); leave(); service_queued = false
    :: enter(); armed = false; stopped_in_call = true; leave()
    :: mode == LEAVES ->
        enter(); armed = false; released = true;
#ifdef FREE_IN_OWN_CALL
        freed = true;
#endif
        leave()
    fi;
    in_call = false
}

proctype Service()
{
    byte seen;
    bool timed, wake, free_it;
    enter();
top:
    if
    :: armed && calls < CALLS -> goto take
    :: true
    fi;
    timed = armed;
    seen = wakeups;
    leave();
    if
    :: timed
    :: else ->
        atomic { if :: wakeups == seen -> service_queued = true :: else fi; service_untimed = true }
end_sleep:
        !service_queued;
        service_untimed = false
    fi;
    enter();
    goto top;
take:
    assert(!freed);
    assert(!stop_done && !stopped_in_call);
    armed = false;
#ifndef REARM_AFTER_CALL
    armed = periodic;
#endif
    calling = true;
    calls++;
    leave();
    callback();
    enter();
    assert(!freed);
#ifdef REARM_AFTER_CALL
    armed = armed || periodic;
#endif
    calling = false;
    calls_ended++;
    wake = stoppers > 0;
    free_it = released;
    if
    :: wake || free_it ->
        leave();
#ifndef NO_STOPPER_WAKE
        if :: wake -> stopper_queued = false :: else fi;
#endif
        if :: free_it -> freed = true :: else fi;
        enter()
    :: else
    fi;
    goto top
}

/* Stop from a thread that is not the service: disarm, wait out the call,
   disarm again. */
inline stop()
{
    enter();
    armed = false;
#ifndef NO_CALL_WAIT
    do
    :: calling ->
        ended = calls_ended;
        stoppers++;
        leave();
        atomic { if :: calls_ended == ended -> stopper_queued = true :: else fi };
        !stopper_queued;
        enter();
        stoppers--
    :: else -> break
    od;
#endif
#ifndef NO_SECOND_DISARM
    armed = false;
#endif
    assert(!in_call && !armed);
    stop_done = true;
    leave()
}

proctype Controller()
{
    byte ended;
    enter();
    start_locked();
    leave();
    service_queued = false;
    if
    :: mode == STOPS -> stop()
    :: mode == RELEASES -> stop(); freed = true
    :: else
    fi
}

/* Everything else has finished: the service must not be asleep for good
   beside an armed timer. */
active proctype Monitor()
{
    timeout -> assert(!(service_untimed && armed && service_queued))
}

init
{
    if
    :: periodic = true
    :: periodic = false
    fi;
    if
    :: mode = STOPS
    :: mode = RELEASES
    :: mode = LEAVES
    fi;
    atomic {
        run Service();
        run Controller()
    }
}
