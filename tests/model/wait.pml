/*
 * The wait core's takers and givers (src/oswait.h) on a count, as a
 * semaphore uses them: TAKERS takers that each want one unit, GIVERS givers
 * that each add one.
 *
 * Checks: no unit is lost or invented (at the end the count and the units
 * taken add up to the units given), and no taker is left asleep while a
 * unit is there and no wake-up is on its way: every run is bounded, so such
 * a taker is still blocked when everything else has finished, where the
 * monitor (spin's timeout) asserts that it is not.
 *
 * Would have caught: a taker that gives up (its deadline passes, or it is
 * cancelled in the window around its sleep just after a giver woke it)
 * without passing the wake-up on, which leaves another taker asleep beside
 * the unit; and a giver that looks at the waiter count before it raises
 * the count.
 *
 * A taker tries to take, counts itself in `waiting`, then loops: take, else
 * sleep on the count with the futex's compare (it sleeps only while the
 * count is 0). A taker is patient (no deadline, never cancelled) or not;
 * one that is not may give up at any moment of its sleep, and a cancel may
 * also land in the window just after the futex call returned. Giving up
 * uncounts it and, when the count is positive, passes a wake-up on. A
 * giver raises the count, then wakes one taker if any is counted. The
 * model is sequentially consistent: the file's opening comment carries the
 * memory-ordering argument that makes the C++ behave so.
 *
 * A suspension may hold a taker that gives up (ossuspend.h): it holds once
 * its call returns, or, for a cancelled taker, once the clean-up that
 * uncounts it and passes the wake-up on is done; it is not resumed within
 * the run. A held taker counts as finished at the end, but another taker
 * must not be left asleep beside a unit meanwhile.
 *
 * pan-flags: -DSAFETY
 * mutation: NO_PASS_ON        a taker that gives up passes no wake-up on
 * mutation: LOOK_BEFORE_GIVE  a giver reads the waiter count before it raises the count
 * mutation: CLEANUP_AT_DEPTH_0  a cancelled taker's clean-up runs at depth 0, where a suspension holds it between the uncount and the pass-on
 */

#ifndef TAKERS
#define TAKERS 3
#endif
#ifndef GIVERS
#define GIVERS 2
#endif

byte count;
byte waiting;
bool asleep[TAKERS];
byte given;
byte taken;
byte finished;
byte held;      /* takers held by a suspension for the rest of the run */

inline take(ok)
{
    atomic {
        if
        :: count > 0 -> count--; taken++; ok = true
        :: else -> ok = false
        fi
    }
}

inline wake_one()
{
    atomic {
        if
        :: asleep[0] -> asleep[0] = false
        :: TAKERS > 1 && asleep[1] -> asleep[1] = false
        :: TAKERS > 2 && asleep[2] -> asleep[2] = false
        :: else -> skip
        fi
    }
}

inline wake_a_taker()
{
    if
    :: waiting > 0 -> wake_one()
    :: else -> skip
    fi
}

proctype taker(byte me)
{
    bool ok;
    bool patient;    /* waits without limit and is never cancelled */
    bool cancelled = false;

    if
    :: patient = true
    :: patient = false
    fi;

    take(ok);
    if
    :: ok -> goto done
    :: else -> skip
    fi;
    /* the spin */
    if
    :: take(ok);
       if
       :: ok -> goto done
       :: else -> skip
       fi
    :: skip
    fi;
    waiting++;
again:
    take(ok);
    if
    :: ok -> waiting--; goto done
    :: else -> skip
    fi;
    atomic {
        if
        :: count == 0 -> asleep[me] = true
        :: else -> skip
        fi
    };
    /* a valid end: a patient taker may wait here for a unit nobody gives */
end_asleep:
    if
    :: !asleep[me] ->
        if
        :: goto again
        :: !patient -> cancelled = true; goto give_up   /* cancelled just after the call returned */
        fi
    :: atomic { !patient && asleep[me] -> asleep[me] = false };
        if
        :: cancelled = true   /* cancelled in the sleep */
        :: skip               /* its deadline passed */
        fi;
        goto give_up
    fi;
give_up:
    waiting--;
#ifdef CLEANUP_AT_DEPTH_0
    if
    :: cancelled -> goto held_for_good
    :: skip
    fi;
#endif
#ifndef NO_PASS_ON
    if
    :: count > 0 -> wake_a_taker()
    :: else -> skip
    fi;
#endif
    /* a suspension, served as the call or its clean-up ends */
    if
    :: goto held_for_good
    :: skip
    fi;
done:
    finished++;
    goto over;
held_for_good:
    held++;
end_held:
    false;
over:
    skip
}

proctype giver()
{
#ifdef LOOK_BEFORE_GIVE
    bool counted = waiting > 0;
    atomic { count++; given++ };
    if
    :: counted -> wake_one()
    :: else -> skip
    fi;
#else
    atomic { count++; given++ };
    wake_a_taker();
#endif
    finished++
}

init
{
    byte i = 0;
    atomic {
        do
        :: i < TAKERS -> run taker(i); i++
        :: else -> break
        od;
        i = 0;
        do
        :: i < GIVERS -> run giver(); i++
        :: else -> break
        od
    }
}

/* Nothing can move any more: the units add up, and a taker still blocked,
   other than a held one, has no unit beside it. */
active proctype stranded()
{
    timeout -> assert(count + taken == given && (count == 0 || finished + held == TAKERS + GIVERS))
}
