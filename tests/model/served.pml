/*
 * The wait core's waiters served in place (src/oswait.h): each waiter has a
 * word of its own, kAwaiting (0) until a waker sets it to kServed (1). A
 * waiter spins, then turns the word to kAsleep (2) by compare-and-swap and
 * sleeps on it with the futex's compare (it sleeps only while the word is
 * kAsleep); a waker exchanges kServed into the word and calls the kernel
 * only when the exchange found kAsleep. WAITERS waiters, each served once
 * by its own waker; a waiter may also give up at its deadline, which the
 * object's lock settles (modelled as the waker not coming).
 *
 * Checks: when nothing can move, no waiter sleeps on a word that says it
 * was served (its wake-up was lost), and every served waiter that did not
 * give up has returned.
 *
 * Would have caught: a waker that skips the kernel when it finds the word
 * awaiting rather than asleep (the reverse test); and a waiter that sleeps
 * on kAwaiting without announcing itself, which the skip then strands.
 *
 * pan-flags: -DSAFETY
 * mutation: WAKE_WHEN_AWAITING  the waker calls the kernel only when it finds the word awaiting
 * mutation: NO_ANNOUNCE         the waiter sleeps on the awaiting word without turning it to asleep
 */

#ifndef WAITERS
#define WAITERS 2
#endif

#define AWAITING 0
#define SERVED 1
#define ASLEEP 2

byte word[WAITERS];
bool asleep[WAITERS];    /* in the kernel's queue for its word */
bool returned[WAITERS];
bool comes[WAITERS];     /* its waker serves it */

inline futex_wake(i)
{
    asleep[i] = false
}

proctype waiter(byte me)
{
    byte expected;
    /* the spin: it may see the service, or not */
    if
    :: word[me] == SERVED -> goto done
    :: skip
    fi;
#ifdef NO_ANNOUNCE
    expected = AWAITING;
#else
    atomic {
        if
        :: word[me] == AWAITING -> word[me] = ASLEEP
        :: else -> goto done   /* served meanwhile */
        fi
    };
    expected = ASLEEP;
#endif
again:
    if
    :: word[me] == SERVED -> goto done
    :: else -> skip
    fi;
    /* the futex call: sleeps only while the word holds the expected value */
    atomic {
        if
        :: word[me] == expected -> asleep[me] = true
        :: else -> skip
        fi
    };
end_asleep:
    if
    :: !asleep[me] -> goto again
    :: !comes[me] -> goto gave_up   /* its deadline, settled under the lock */
    fi;
done:
    returned[me] = true;
gave_up:
    skip
}

proctype waker(byte i)
{
    byte old;
    atomic { old = word[i]; word[i] = SERVED };
#ifdef WAKE_WHEN_AWAITING
    if
    :: old == AWAITING -> futex_wake(i)
    :: else -> skip
    fi
#else
    if
    :: old == ASLEEP -> futex_wake(i)
    :: else -> skip
    fi
#endif
}

init
{
    byte i = 0;
    atomic {
        do
        :: i < WAITERS ->
            if
            :: comes[i] = true; run waker(i)
            :: comes[i] = false
            fi;
            run waiter(i);
            i++
        :: else -> break
        od
    }
}

active proctype stranded()
{
    timeout ->
    assert(!(asleep[0] && word[0] == SERVED) && !(WAITERS > 1 && asleep[1] && word[1] == SERVED));
    assert(!comes[0] || returned[0]);
    assert(!(WAITERS > 1) || !comes[1] || returned[1])
}
