/*
 * The inheriting lock of src/osmutex.h: two real-time and two normal
 * threads, each entering and leaving the lock ENTRIES times.
 *
 * Checks: mutual exclusion (one thread inside at a time), and that no
 * thread is left asleep while the lock is free and nobody is about to wake
 * it. Every thread's entries are bounded, so such a sleeper is still
 * blocked when every other thread has finished: the monitor asserts at that
 * point (spin's timeout) that every thread finished.
 *
 * Would have caught: a leave through the kernel's unlock (the word still
 * carries the waiters bit that the kernel keeps after a hand-over) that
 * frees the lock without waking the normal sleepers: a normal thread slept
 * for good on a free lock. And a bounded entry that gives up as soon as it
 * wakes past its deadline, without a last try at the word: the wake-up it
 * consumed was the one a sleeper without limit needed.
 *
 * Threads 2 (real-time) and 4 (normal) enter with a time-out, and may give
 * up: the deadline may pass at any moment of their sleep. The kernel takes
 * a real-time waiter whose deadline passed out of its queue and leaves the
 * waiters bit in the word (the next leave goes through the kernel's
 * unlock, which clears it). A normal one that wakes, by a wake-up or its
 * deadline, uncounts itself and tries the word once more; only when that
 * fails and the deadline has passed does it give up. A thread that gives
 * up counts as finished without entering.
 *
 * The word is the owner's id (0 free) and the waiters bit. The kernel's
 * priority-inheriting futex calls are atomic, as the kernel runs them under
 * its own lock: FUTEX_LOCK_PI takes a free word, or sets the waiters bit and
 * queues the caller until it is handed the lock; it may also refuse (no
 * memory for its state), and the waiter then sleeps as a normal one does.
 * FUTEX_UNLOCK_PI hands the word to the highest queued waiter (thread 1
 * before thread 2) with the waiters bit still set, or clears it. The spin
 * is a try at any moment that may find the word free. Normal waiters count
 * themselves in `sleepers` and sleep on `wakeups` with the futex's compare.
 * The model is sequentially consistent: the file's opening comment carries
 * the memory-ordering argument that makes the C++ behave so.
 *
 * pan-flags: -DSAFETY
 * mutation: UNFIXED            the leave through the kernel wakes no normal sleeper
 * mutation: LOOK_BEFORE_COUNT  a normal waiter looks at the word before it counts itself
 * mutation: GIVE_UP_AT_WAKE    a bounded normal waiter past its deadline gives up without a last try
 */

#define THREADS 4
#define REAL_TIME 2   /* threads 1 and 2; 1 has the higher priority */
#define TIMED(me) ((me) == 2 || (me) == 4)
/* Each thread enters once: the state space of two entries each is too
   large for a check of seconds. */
#ifndef ENTRIES
#define ENTRIES 1
#endif

byte owner;              /* the word's owner id, 0 when free */
bool waiters;            /* FUTEX_WAITERS in the word */
bool queued[THREADS + 1];  /* in the kernel's queue of the word */
byte sleepers;
byte wakeups;
bool asleep[THREADS + 1];  /* in the futex wait on wakeups */
byte inside;
byte finished;

#define FREE (owner == 0 && !waiters)

inline try_claim(me, ok)
{
    atomic {
        if
        :: FREE -> owner = me; ok = true
        :: else -> ok = false
        fi
    }
}

/* A refusal may leave the waiters bit set, as the kernel's ESRCH does. A
   timed waiter's deadline takes it out of the queue, the bit left set. */
inline kernel_lock_pi(me, refused, timed_out)
{
    atomic {
        refused = false;
        timed_out = false;
        if
        :: owner == 0 -> owner = me
        :: owner != 0 -> waiters = true; queued[me] = true
        :: owner != 0 -> refused = true
        :: owner != 0 -> refused = true; waiters = true
        fi
    };
    if
    :: !queued[me] -> skip
    :: atomic { TIMED(me) && queued[me] -> queued[me] = false; timed_out = true }
    fi
}

inline kernel_unlock_pi(me)
{
    atomic {
        assert(owner == me);
        if
        :: queued[1] -> queued[1] = false; owner = 1; waiters = true
        :: !queued[1] && queued[2] -> queued[2] = false; owner = 2; waiters = true
        :: else -> owner = 0; waiters = false
        fi
    }
}

/* The futex call on wakeups: sleeps only while it still holds `seen`; a
   timed waiter's deadline may end the sleep at any moment. */
inline futex_wait(me, seen)
{
    atomic {
        if
        :: wakeups == seen -> asleep[me] = true
        :: else -> skip
        fi
    };
    if
    :: !asleep[me] -> skip
    :: atomic { TIMED(me) && asleep[me] -> asleep[me] = false }
    fi
}

inline wake_one()
{
    atomic {
        if
        :: asleep[1] -> asleep[1] = false
        :: asleep[2] -> asleep[2] = false
        :: asleep[3] -> asleep[3] = false
        :: asleep[4] -> asleep[4] = false
        :: else -> skip
        fi
    }
}

inline wake_a_sleeper()
{
    if
    :: sleepers > 0 -> wakeups++; wake_one()
    :: else -> skip
    fi
}

proctype worker(byte me)
{
    byte entries = 0;
    byte seen;
    bool ok;
    bool refused;
    bool timed_out;

enter:
    try_claim(me, ok);
    if
    :: ok -> goto holding
    :: else -> skip
    fi;
    /* the spin */
    if
    :: atomic { FREE -> owner = me }; goto holding
    :: skip
    fi;
    if
    :: me <= REAL_TIME ->
        kernel_lock_pi(me, refused, timed_out);
        if
        :: refused -> goto sleeping
        :: timed_out -> goto gave_up
        :: else -> goto holding
        fi
    :: else -> skip
    fi;
sleeping:
#ifdef LOOK_BEFORE_COUNT
    seen = wakeups;
    if
    :: !FREE -> sleepers++; futex_wait(me, seen)
    :: else -> sleepers++
    fi;
#else
    sleepers++;
    seen = wakeups;
    if
    :: !FREE -> futex_wait(me, seen)
    :: else -> skip
    fi;
#endif
    sleepers--;
#ifdef GIVE_UP_AT_WAKE
    if
    :: TIMED(me) -> goto gave_up
    :: skip
    fi;
#endif
    try_claim(me, ok);
    if
    :: ok -> goto holding
    :: !ok && TIMED(me) -> goto gave_up  /* the deadline has passed */
    :: !ok -> goto sleeping
    fi;

holding:
    inside++;
    assert(inside == 1 && owner == me);
    inside--;

    /* leave: the compare-and-swap, else the kernel's unlock */
    atomic {
        if
        :: owner == me && !waiters -> owner = 0; ok = true
        :: else -> ok = false
        fi
    };
    if
    :: ok -> wake_a_sleeper()
    :: else ->
        kernel_unlock_pi(me);
#ifndef UNFIXED
        /* a hand-over leaves the waking to the new owner's leave */
        if
        :: FREE -> wake_a_sleeper()
        :: else -> skip
        fi
#endif
    fi;

    entries++;
    if
    :: entries < ENTRIES -> goto enter
    :: else -> finished++
    fi;
    goto done;

gave_up:
    finished++;
done:
    skip
}

init
{
    atomic {
        run worker(1);
        run worker(2);
        run worker(3);
        run worker(4)
    }
}

/* Nothing can move any more: every thread must have finished. */
active proctype stranded()
{
    timeout -> assert(finished == THREADS)
}
