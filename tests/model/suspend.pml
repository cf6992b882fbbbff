/*
 * The suspension handshake with the call depth and the noted hold.
 *
 * A library thread T gives a unit inside a library call (it takes the
 * object's lock, raises the count, leaves the lock, wakes the taker); the
 * suspension signal may land between any two of its steps. Its handler
 * answers and notes the hold while the depth is above 0, and holds at once
 * at depth 0; the call's return serves a noted hold. A controller C asks
 * (kHold, kAwaited, kSent and the signal), waits for the answer or gives up
 * and withdraws, takes the object's lock itself (as a controller that
 * allocates would), then resumes. T's run ends by leaving the suspendable
 * state (kLeft), which a later request finds.
 *
 * Properties: a held thread holds no lock and has woken the taker of the
 * unit it gave; no more than one signal is ever queued; a Suspend that
 * returns 0 leaves the thread held or about to be (in its handler, a hold
 * noted, or a signal queued); and every run ends (no invalid end state): a
 * Resume always releases, and no held thread strands the controller or the
 * taker.
 *
 * A nested signal during a hold served at the call's return is not
 * modelled: the signal stays queued until the hold ends, and its handler
 * then finds kHold clear or holds again, as a later signal would.
 *
 * mutation: HOLD_AT_UNLOCK (the noted hold served when the lock is left, before the wake-up)
 * The held giver then leaves the taker asleep beside the unit.
 */

#define kHold    1
#define kSent    2
#define kReady   4
#define kLeft    8
#define kAwaited 16

#define ROUNDS   2
#define SUSPENDS 2
#define T_ID     1
#define C_ID     2

byte word = kReady;  /* T runs its entry from the start */
byte depth = 0;      /* T's library calls */
bit noted = 0;
bit in_handler = 0;
bit held = 0;
byte queued = 0;     /* suspension signals in T's queue */
bit blocked = 0;     /* T blocks the signal: in its handler, or its run left */
byte lock = 0;       /* the object's lock: 0 free, else the owner */
byte units = 0;
bit woken = 0;       /* a wake-up for the unit is on its way to the taker */
bit t_done = 0;

inline hold_rounds() {
    assert(lock != T_ID);
    assert(units == 0 || woken);
    do
    :: atomic { (word & kAwaited) != 0 -> word = word & ~kAwaited }
    :: atomic { (word & (kHold | kAwaited)) == 0 -> break }
    od
}

inline deliver() {
    if
    :: atomic { queued > 0 && !blocked -> queued--; word = word & ~kSent; in_handler = 1; blocked = 1 };
       if
       :: atomic { depth > 0 -> word = word & ~kAwaited; noted = 1 }
       :: atomic { depth == 0 -> held = 1 };
          hold_rounds();
          held = 0
       fi;
       atomic { in_handler = 0; blocked = 0 }
    :: true
    fi
}

inline serve_noted() {
    if
    :: atomic { depth == 0 && noted -> noted = 0; held = 1 };
       hold_rounds();
       held = 0
    :: else
    fi
}

proctype Thread() {
    byte round = 0;
    do
    :: round < ROUNDS ->
        atomic { units == 0 };          /* gives when the last unit is taken */
        deliver();
        depth++;
        deliver();
        atomic { lock == 0 -> lock = T_ID };
        deliver();
        units++;
        deliver();
        lock = 0;
#ifdef HOLD_AT_UNLOCK
        depth--;
        serve_noted();
        deliver();
        woken = 1;
#else
        deliver();
        woken = 1;
        deliver();
        depth--;
        serve_noted();
#endif
        deliver();
        round++
    :: else -> break
    od;
    /* The run ends: the signal is blocked and a queued one dies. */
    atomic { blocked = 1; queued = 0; word = kLeft; t_done = 1 }
}

proctype Taker() {
end:
    do
    :: atomic { woken && units > 0 -> units--; woken = 0 }
    od
}

proctype Controller() {
    byte round = 0;
    bit send;
    bit awaited;
    do
    :: round < SUSPENDS ->
        send = 0;
        awaited = 0;
        atomic {
            if
            :: (word & (kHold | kLeft)) != 0
            :: else ->
                word = word | kHold;
                if
                :: (word & kReady) != 0 ->
                    word = word | kAwaited;
                    awaited = 1;
                    if
                    :: (word & kSent) == 0 -> word = word | kSent; send = 1
                    :: else
                    fi
                :: else
                fi
            fi
        };
        if
        :: send -> queued++; assert(queued <= 1)
        :: else
        fi;
        if
        :: awaited ->
            if
            :: atomic { (word & (kAwaited | kLeft)) == 0 ->
                   assert(held || in_handler || noted || queued > 0) }
            :: (word & kLeft) != 0
            :: atomic { (word & kAwaited) != 0 ->     /* the bound passed */
                   word = word & ~(kHold | kAwaited);
                   if
                   :: queued == 0 -> word = word & ~kSent
                   :: else
                   fi }
            fi
        :: else
        fi;
        /* Allocates, or prints, before it resumes. */
        atomic { lock == 0 -> lock = C_ID };
        lock = 0;
        word = word & ~kHold;           /* Resume */
        round++
    :: else -> break
    od
}

init {
    atomic {
        run Thread();
        run Taker();
        run Controller()
    }
}
