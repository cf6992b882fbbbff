/*
 * Event flags (src/oseventflags.cpp) on the wait core's waiters served in
 * place (src/oswait.h): two flags, three waiters with overlapping
 * conditions (any of flag 1 clearing; all of flags 1 and 2 clearing; any of
 * the two, clearing or keeping), a Set of each flag and a Clear of flag 2.
 * A waiter is patient (no deadline, never cancelled) or may give up at any
 * moment of its sleep (its deadline, or a cancel), a Set's service coming
 * just before or after.
 *
 * The word holds the flags and Q, "waiters are queued". While Q is clear,
 * Set, Clear and a satisfied wait change the word by one compare-and-swap;
 * while it is set, only the lock's holder does, and everyone else takes the
 * lock. A waiter queues itself under the lock with one compare-and-swap
 * that takes its flags or sets Q on a word that does not satisfy it. A Set
 * under the lock judges every queued waiter against the flags after the set,
 * unlinks those satisfied, publishes the word without what the clearing ones
 * take (Q kept while waiters stay queued), then serves each (its own word,
 * which it sleeps on), still under the lock. A waiter that gives up takes
 * the lock: still queued, it unlinks itself; already served, it returns
 * what it was given at its deadline, and at a cancel gives back the flags
 * it alone took, as a Set under the lock (the flags it shared reached the
 * others: a cancelled thread counts as having had them).
 *
 * Checks:
 *  - each Set serves exactly the queued waiters whose condition the flags
 *    after it meet (a ghost judgement at the moment the Set takes effect),
 *    each with a value that meets it;
 *  - nothing set is lost: a flag raised by a Set is at the end still set,
 *    delivered to a waiter that returned with it, or cleared by the Clear;
 *  - one raise of a flag is delivered only by one service (the waiters that
 *    return with it were all served in one step), so a waiter that gives
 *    back invents nothing;
 *  - when nothing can move, no queued waiter's condition holds, and Q is
 *    set exactly while a waiter is queued.
 *
 * Would have caught: a lock-free change that ignores Q (a Set that serves
 * nobody while a waiter is queued); a waiter that judges the word and then
 * sets Q in a second step (a Set between the two is missed); a Set that
 * judges each waiter after the earlier ones cleared their flags; a waiter
 * whose deadline finds it served and returns a time-out (its flags are
 * lost); a cancelled one that gives back all it took, though another
 * waiter took the same flags; and a waiter whose deadline finds it served
 * and that gives back what it alone took and returns a time-out, which
 * loses a flag that two such waiters shared.
 *
 * The model is sequentially consistent: the file's opening comment carries
 * the memory-ordering argument that makes the C++ behave so.
 *
 * pan-flags: -DSAFETY -DCOLLAPSE
 * mutation: LOCKFREE_WHILE_QUEUED  a Set changes the word without the lock while waiters are queued
 * mutation: QUEUE_IN_TWO_STEPS     a waiter judges the word, then sets Q in a second step
 * mutation: JUDGE_AFTER_CLEARS     a Set judges each waiter after the earlier ones cleared their flags
 * mutation: DEADLINE_WINS          a waiter served as its deadline passes returns a time-out
 * mutation: GIVE_BACK_AT_DEADLINE  a waiter served as its deadline passes gives back what it alone took
 * mutation: NO_GIVE_BACK           a waiter served as it is cancelled gives nothing back
 * mutation: GIVE_BACK_ALL          a waiter served as it is cancelled gives back all it took
 */

#define W 3
#define Q 4
#define FLAGS(w) ((w) & 3)

byte word;
byte lock;                 /* 0 free, else the holder's _pid + 1 */
bool queued[W];
bool served[W];
byte want[W];
bool all[W];
bool keep[W];
byte seen[W];
byte share[W];
byte service[W];           /* ghost: the step that served it */
byte services;             /* ghost: steps that took flags, counted */
bool raised[3];            /* ghost, per flag 1 and 2 */
bool cleared[3];
bool delivered[3];
byte delivered_by[3];
byte finished;

#define SAT(i, f) (all[i] -> ((f) & want[i]) == want[i] : ((f) & want[i]) != 0)
#define TAKES(i, f) (keep[i] -> 0 : ((f) & want[i]))
#define ANY_QUEUED (queued[0] || queued[1] || queued[2])

inline acquire() { atomic { lock == 0 -> lock = _pid + 1 } }
inline release() { lock = 0 }

/* The ghost judgement: a change that leaves `f` serves exactly the waiters
   queued now whose condition f meets; `taking` has a bit for each one it
   serves. */
inline judged(f, taking)
{
    assert(!(queued[0] && !(taking & 1) && SAT(0, f)));
    assert(!(queued[1] && !(taking & 2) && SAT(1, f)));
    assert(!(queued[2] && !(taking & 4) && SAT(2, f)))
}

inline note_raise(old, f)
{
    if
    :: (f & 1) && !(old & 1) -> raised[1] = true
    :: else -> skip
    fi;
    if
    :: (f & 2) && !(old & 2) -> raised[2] = true
    :: else -> skip
    fi
}

/* A Set under the lock, of `f` (a raise when `raise`); its caller declares
   taking, after, taken, twice and i. */
inline set_locked(f, raise)
{
    if
    :: !ANY_QUEUED ->
        atomic {
            if
            :: raise -> note_raise(word, f)
            :: else -> skip
            fi;
            word = word | f;
            judged(FLAGS(word), taking)
        }
    :: else ->
        atomic {
            after = FLAGS(word) | f;
            if
            :: raise -> note_raise(word, f)
            :: else -> skip
            fi;
            taking = 0; taken = 0; twice = 0; i = 0;
            do
            :: i < W ->
                if
#ifdef JUDGE_AFTER_CLEARS
                :: queued[i] && SAT(i, after & ~taken) ->
#else
                :: queued[i] && SAT(i, after) ->
#endif
                    taking = taking | (1 << i); queued[i] = false;
                    twice = twice | (taken & TAKES(i, after));
                    taken = taken | TAKES(i, after);
                    seen[i] = after; share[i] = TAKES(i, after)
                :: else -> skip
                fi;
                i++
            :: else -> break
            od;
            judged(after, taking);
            services++
        };
        /* publish, then serve: separate steps, as in the code */
        word = (after & ~taken) | (ANY_QUEUED -> Q : 0);
        i = 0;
        do
        :: i < W ->
            if
            :: taking & (1 << i) -> share[i] = share[i] & ~twice; service[i] = services; served[i] = true
            :: else -> skip
            fi;
            i++
        :: else -> break
        od;
        /* dead from here: cleared so that they do not split states */
        atomic { taking = 0; after = 0; taken = 0; twice = 0; i = 0 }
    fi
}

/* Ghost: `bits` reached waiter `me`, served by service[me]. */
inline deliver_bits(me, bits)
{
    atomic {
        if
        :: (bits) & 1 ->
            assert(!delivered[1] || delivered_by[1] == service[me]);
            delivered[1] = true; delivered_by[1] = service[me]
        :: else -> skip
        fi;
        if
        :: (bits) & 2 ->
            assert(!delivered[2] || delivered_by[2] == service[me]);
            delivered[2] = true; delivered_by[2] = service[me]
        :: else -> skip
        fi
    }
}

/* A waiter returns with what it was given. */
inline deliver(me)
{
    assert(SAT(me, seen[me]));
    deliver_bits(me, TAKES(me, seen[me]))
}

proctype waiter(byte me; bool patient)
{
    bool cancelled;
    byte taking, after, taken, twice, i;
    /* without the lock: one compare-and-swap while Q is clear */
    atomic {
        if
        :: !(word & Q) && SAT(me, FLAGS(word)) ->
            seen[me] = FLAGS(word); services++; service[me] = services;
            word = word & ~TAKES(me, FLAGS(word));
            deliver(me); goto done
        :: else -> skip
        fi
    };
    acquire();
#ifdef QUEUE_IN_TWO_STEPS
    bool met;
    atomic {
        met = SAT(me, FLAGS(word));
        if
        :: met -> seen[me] = FLAGS(word); services++; service[me] = services;
                  word = word & ~TAKES(me, FLAGS(word))
        :: else -> skip
        fi
    };
    if
    :: met -> release(); deliver(me); goto done
    :: else -> atomic { word = word | Q; queued[me] = true }
    fi;
#else
    atomic {
        if
        :: SAT(me, FLAGS(word)) ->
            seen[me] = FLAGS(word); services++; service[me] = services;
            word = word & ~TAKES(me, FLAGS(word));
            lock = 0; deliver(me); goto done
        :: else -> word = word | Q; queued[me] = true
        fi
    };
#endif
    release();
    /* the sleep on its own word: a valid end for a patient waiter */
end_asleep:
    if
    :: served[me] -> deliver(me); goto done
    :: !patient -> cancelled = false   /* its deadline */
    :: !patient -> cancelled = true
    fi;
    acquire();
    if
    :: !served[me] ->
        atomic { queued[me] = false; word = FLAGS(word) | (ANY_QUEUED -> Q : 0) }
    :: served[me] && !cancelled ->
#if defined(DEADLINE_WINS)
        skip
#elif defined(GIVE_BACK_AT_DEADLINE)
        set_locked(share[me], false)
#else
        deliver(me)
#endif
    :: served[me] && cancelled ->
#if defined(NO_GIVE_BACK)
        skip
#elif defined(GIVE_BACK_ALL)
        set_locked(TAKES(me, seen[me]), false)
#else
        /* what it shared reached the others, as far as it is concerned */
        deliver_bits(me, TAKES(me, seen[me]) & ~share[me]);
        set_locked(share[me], false)
#endif
    fi;
    release();
done:
    finished++
}

proctype setter(byte f)
{
    byte taking, after, taken, twice, i;
#ifdef LOCKFREE_WHILE_QUEUED
    atomic { note_raise(word, f); word = word | f; judged(FLAGS(word), taking) };
#else
    if
    :: atomic { !(word & Q) -> note_raise(word, f); word = word | f; judged(FLAGS(word), taking) }
    :: else -> acquire(); set_locked(f, true); release()
    fi;
#endif
    finished++
}

proctype clearer(byte f)
{
    if
    :: atomic { !(word & Q) -> cleared[f] = cleared[f] || (word & f) != 0; word = word & ~f }
    :: else -> acquire();
        atomic { cleared[f] = cleared[f] || (word & f) != 0; word = word & ~f };
        release()
    fi;
    finished++
}

init
{
    atomic {
        want[0] = 1; all[0] = false; keep[0] = false;
        want[1] = 3; all[1] = true;  keep[1] = false;
        want[2] = 3; all[2] = false;
        if
        :: keep[2] = true
        :: keep[2] = false
        fi;
        if :: run waiter(0, true) :: run waiter(0, false) fi;
        if :: run waiter(1, true) :: run waiter(1, false) fi;
        if :: run waiter(2, true) :: run waiter(2, false) fi;
        run setter(1);
        run setter(2);
        run clearer(2)
    }
}

/* Nothing can move any more. */
active proctype stranded()
{
    timeout ->
    assert(lock == 0);
    assert(((word & Q) != 0) == ANY_QUEUED);
    assert(!(queued[0] && SAT(0, FLAGS(word))));
    assert(!(queued[1] && SAT(1, FLAGS(word))));
    assert(!(queued[2] && SAT(2, FLAGS(word))));
    assert(!raised[1] || (word & 1) || delivered[1] || cleared[1]);
    assert(!raised[2] || (word & 2) || delivered[2] || cleared[2])
}
