/*
 * The inheriting lock of src/osmutex.h, in two shapes. The plain one: two
 * real-time and two normal threads (1 to 4), each entering and leaving one
 * lock ENTRIES times. The nested one (NESTED): a real-time thread (1)
 * waits for the first lock, which a normal thread (3) holds while it
 * enters a second lock, which two more normal threads (4, bounded, and 5)
 * enter alone.
 *
 * Checks: mutual exclusion (one thread inside a lock at a time), and that
 * no thread is left asleep while the lock is free and nobody is about to
 * wake it. Every thread's entries are bounded, so such a sleeper is still
 * blocked when every other thread has finished: the monitor asserts at that
 * point (spin's timeout) that every thread finished. And that a loan
 * follows the chain: whenever a waiter that runs at a real-time priority
 * (its own, or lent by a waiter for a lock it holds) sleeps for a lock,
 * the lock's owner runs at a real-time priority too, unless the kernel
 * refused the waiter. The kernel lends along its own queues only, so this
 * holds when every waiter that holds a lock sleeps in the kernel's queue.
 *
 * Would have caught: a leave through the kernel's unlock (the word still
 * carries the waiters bit that the kernel keeps after a hand-over) that
 * frees the lock without waking the normal sleepers: a normal thread slept
 * for good on a free lock. And a bounded entry that gives up as soon as it
 * wakes past its deadline, without a last try at the word: the wake-up it
 * consumed was the one a sleeper without limit needed. And a holder of
 * the first lock that sleeps for the second on its second word, outside
 * the kernel's queue, so that the owner of the second lock runs on at its
 * own priority while a real-time thread waits for the first.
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
 * before thread 2, then any other) with the waiters bit still set, or
 * clears it. The kernel boosts the owner of a lock to the highest priority
 * among its queued waiters, each at its own priority or its boost. The spin
 * is a try at any moment that may find the word free. Normal waiters count
 * themselves in `sleepers` and sleep on `wakeups` with the futex's compare.
 * The model is sequentially consistent: the file's opening comment carries
 * the memory-ordering argument that makes the C++ behave so.
 *
 * pan-flags: -DSAFETY
 * shape: NESTED              a holder of the first lock waits for a second
 * mutation: UNFIXED            the leave through the kernel wakes no normal sleeper
 * mutation: LOOK_BEFORE_COUNT  a normal waiter looks at the word before it counts itself
 * mutation: GIVE_UP_AT_WAKE    a bounded normal waiter past its deadline gives up without a last try
 * mutation: NESTED,HOLDER_SLEEPS_NORMAL  a normal waiter that holds a lock sleeps on the second word
 */

#define THREADS 5     /* ids 1 to 5; each shape runs four of them */
#define LOCKS 2
#define REAL_TIME 2   /* threads 1 and 2; 1 has the higher priority */
#define TIMED(me) ((me) == 2 || (me) == 4)
#ifdef NESTED
/* Thread 1 waits for lock 0, which thread 3 holds while it enters lock 1;
   thread 4 (bounded) and thread 5 enter lock 1 alone. */
#define NESTER 3
#define LOCK_OF(me) ((me) >= 4 -> 1 : 0)
#define RUNS(me) ((me) != 2)
#else
/* Threads 1 to 4 on lock 0. */
#define NESTER 0
#define LOCK_OF(me) 0
#define RUNS(me) ((me) <= 4)
#endif
#define RUNNING 4
/* Each thread enters once: the state space of two entries each is too
   large for a check of seconds. */
#ifndef ENTRIES
#define ENTRIES 1
#endif

byte owner[LOCKS];           /* the word's owner id, 0 when free */
bool waiters[LOCKS];         /* FUTEX_WAITERS in the word */
bool queued[LOCKS * 8];      /* queued[l * 8 + t]: t in the kernel's queue of lock l */
byte sleepers[LOCKS];
byte wakeups[LOCKS];
byte asleep[THREADS + 1];    /* 1 + the lock whose wakeups it sleeps on, 0 awake */
byte held[THREADS + 1];      /* locks it holds */
bool refused[THREADS + 1];   /* the kernel refused its wait: it sleeps as a normal one */
byte inside[LOCKS];
byte finished;

#define Q(l, t) queued[(l) * 8 + (t)]
#define FREE(l) (owner[l] == 0 && !waiters[l])

/* The kernel's priorities: a real-time waiter queued on a lock lends to its
   owner; so does a waiter queued there that is lent to itself. Two locks
   make chains of at most two. */
#define LENT_DIRECTLY(t) ((owner[0] == (t) && (Q(0, 1) || Q(0, 2))) || (owner[1] == (t) && (Q(1, 1) || Q(1, 2))))
#define QUEUED_LENT(l) ((Q(l, 3) && LENT_DIRECTLY(3)) || (Q(l, 4) && LENT_DIRECTLY(4)) || (Q(l, 5) && LENT_DIRECTLY(5)))
#define LENT(t) (LENT_DIRECTLY(t) || (owner[0] == (t) && QUEUED_LENT(0)) || (owner[1] == (t) && QUEUED_LENT(1)))
#define HIGH(t) ((t) <= REAL_TIME || LENT(t))

/* A thread asleep for lock l at a real-time priority: the owner is too. */
#define LOAN_PASSES(t, l) (!(HIGH(t) && !refused[t] && (asleep[t] == (l) + 1 || Q(l, t))) || owner[l] == 0 || HIGH(owner[l]))
#define LOANS_PASS(t) (LOAN_PASSES(t, 0) && LOAN_PASSES(t, 1))

inline try_claim(me, l, ok)
{
    atomic {
        if
        :: FREE(l) -> owner[l] = me; ok = true
        :: else -> ok = false
        fi
    }
}

/* A refusal may leave the waiters bit set, as the kernel's ESRCH does. A
   timed waiter's deadline takes it out of the queue, the bit left set. */
inline kernel_lock_pi(me, l, timed_out)
{
    atomic {
        refused[me] = false;
        timed_out = false;
        if
        :: owner[l] == 0 -> owner[l] = me
        :: owner[l] != 0 -> waiters[l] = true; Q(l, me) = true
        :: owner[l] != 0 -> refused[me] = true
        :: owner[l] != 0 -> refused[me] = true; waiters[l] = true
        fi
    };
    if
    :: !Q(l, me) -> skip
    :: atomic { TIMED(me) && Q(l, me) -> Q(l, me) = false; timed_out = true }
    fi
}

inline kernel_unlock_pi(me, l)
{
    atomic {
        assert(owner[l] == me);
        if
        :: Q(l, 1) -> Q(l, 1) = false; owner[l] = 1; waiters[l] = true
        :: !Q(l, 1) && Q(l, 2) -> Q(l, 2) = false; owner[l] = 2; waiters[l] = true
        :: !Q(l, 1) && !Q(l, 2) && Q(l, 3) -> Q(l, 3) = false; owner[l] = 3; waiters[l] = true
        :: !Q(l, 1) && !Q(l, 2) && Q(l, 4) -> Q(l, 4) = false; owner[l] = 4; waiters[l] = true
        :: !Q(l, 1) && !Q(l, 2) && Q(l, 5) -> Q(l, 5) = false; owner[l] = 5; waiters[l] = true
        :: else -> owner[l] = 0; waiters[l] = false
        fi
    }
}

/* The futex call on wakeups: sleeps only while it still holds `seen`; a
   timed waiter's deadline may end the sleep at any moment. */
inline futex_wait(me, l, seen)
{
    atomic {
        if
        :: wakeups[l] == seen -> asleep[me] = l + 1
        :: else -> skip
        fi
    };
    if
    :: asleep[me] == 0 -> skip
    :: atomic { TIMED(me) && asleep[me] != 0 -> asleep[me] = 0 }
    fi
}

inline wake_one(l)
{
    atomic {
        if
        :: asleep[1] == l + 1 -> asleep[1] = 0
        :: asleep[2] == l + 1 -> asleep[2] = 0
        :: asleep[3] == l + 1 -> asleep[3] = 0
        :: asleep[4] == l + 1 -> asleep[4] = 0
        :: asleep[5] == l + 1 -> asleep[5] = 0
        :: else -> skip
        fi
    }
}

inline wake_a_sleeper(l)
{
    if
    :: sleepers[l] > 0 -> wakeups[l]++; wake_one(l)
    :: else -> skip
    fi
}

/* Who sleeps in the kernel: a real-time thread, and one that holds a lock. */
#ifdef HOLDER_SLEEPS_NORMAL
#define IN_KERNEL(me) ((me) <= REAL_TIME)
#else
#define IN_KERNEL(me) ((me) <= REAL_TIME || held[me] > 0)
#endif

/* Enters lock l: `entered` when it holds it, else it gave up. */
inline enter(me, l)
{
    entered = false;
    gave_up = false;
    try_claim(me, l, ok);
    if
    :: ok -> entered = true
    :: else -> skip
    fi;
    /* the spin */
    if
    :: atomic { !entered && FREE(l) -> owner[l] = me; entered = true }
    :: skip
    fi;
    if
    :: !entered && IN_KERNEL(me) ->
        kernel_lock_pi(me, l, timed_out);
        if
        :: refused[me] -> skip
        :: timed_out -> gave_up = true
        :: else -> entered = true
        fi
    :: else -> skip
    fi;
    do
    :: entered || gave_up -> break
    :: else ->
#ifdef LOOK_BEFORE_COUNT
        seen = wakeups[l];
        if
        :: !FREE(l) -> sleepers[l]++; futex_wait(me, l, seen)
        :: else -> sleepers[l]++
        fi;
#else
        sleepers[l]++;
        seen = wakeups[l];
        if
        :: !FREE(l) -> futex_wait(me, l, seen)
        :: else -> skip
        fi;
#endif
        sleepers[l]--;
#ifdef GIVE_UP_AT_WAKE
        if
        :: TIMED(me) -> gave_up = true
        :: skip
        fi;
#endif
        if
        :: !gave_up ->
            try_claim(me, l, ok);
            if
            :: ok -> refused[me] = false; entered = true
            :: !ok && TIMED(me) -> gave_up = true  /* the deadline has passed */
            :: !ok -> skip
            fi
        :: else -> skip
        fi
    od
}

/* Leaves lock l: the compare-and-swap, else the kernel's unlock. */
inline leave(me, l)
{
    atomic {
        if
        :: owner[l] == me && !waiters[l] -> owner[l] = 0; ok = true
        :: else -> ok = false
        fi
    };
    if
    :: ok -> wake_a_sleeper(l)
    :: else ->
        kernel_unlock_pi(me, l);
#ifndef UNFIXED
        /* a hand-over leaves the waking to the new owner's leave */
        if
        :: FREE(l) -> wake_a_sleeper(l)
        :: else -> skip
        fi
#endif
    fi
}

proctype worker(byte me)
{
    byte entries = 0;
    byte seen;
    bool ok;
    bool timed_out;
    bool entered;
    bool gave_up;
    byte l = LOCK_OF(me);

again:
    enter(me, l);
    if
    :: gave_up -> goto given_up
    :: else -> skip
    fi;
    held[me]++;
    inside[l]++;
    assert(inside[l] == 1 && owner[l] == me);
    if
    :: me == NESTER ->
        enter(me, 1);
        assert(entered);   /* the nester waits without limit */
        held[me]++;
        inside[1]++;
        assert(inside[1] == 1 && owner[1] == me);
        inside[1]--;
        held[me]--;
        leave(me, 1)
    :: else -> skip
    fi;
    inside[l]--;
    held[me]--;
    leave(me, l);

    entries++;
    if
    :: entries < ENTRIES -> goto again
    :: else -> finished++
    fi;
    goto done;

given_up:
    finished++;
done:
    skip
}

init
{
    byte me = 1;
    atomic {
        do
        :: me <= THREADS ->
            if
            :: RUNS(me) -> run worker(me)
            :: else -> skip
            fi;
            me++
        :: else -> break
        od
    }
}

/* A loan follows the chain at every step. */
active proctype chain()
{
end_watching:
    atomic { !(LOANS_PASS(1) && LOANS_PASS(2) && LOANS_PASS(3) && LOANS_PASS(4) && LOANS_PASS(5)) -> assert(false) }
}

/* Nothing can move any more: every thread must have finished. */
active proctype stranded()
{
    timeout -> assert(finished == RUNNING)
}
