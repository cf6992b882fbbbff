/*
 * The message queue's two-counter protocol (src/osmqueue.cpp): a ring of C
 * slots, the receivers' lock over the read index and `out` (messages taken),
 * the senders' lock over the write index and `in` (messages put in); each
 * counter is written only under its own end's lock, the count is in - out.
 * A normal send, under the senders' lock, reads `out` and writes the slot at
 * the write index while the count is below C, then raises `in`; a receive,
 * under the receivers' lock, reads `in`, copies the head out while the count
 * is above 0, then raises `out`; an urgent send holds both locks (the
 * receivers' first) and writes in front of the head, then raises `in`.
 * Receivers wait on `in` through the wait core (src/oswait.h): a receiver
 * that took nothing counts itself under the senders' lock and then sleeps
 * while `in` still reads the `out` it looked at last. A bounded send
 * (SendWithin, without limit) that was refused counts itself under the
 * receivers' lock and sleeps while `out` reads in - C. Each end looks at the
 * other's sleepers under its own lock, after raising its counter, and wakes
 * one after leaving it. Each end keeps the other end's counter as it last
 * read it (out_seen, in_seen, under its own lock) and reads the counter
 * itself only when that value shows no room or no message. Before taking
 * its lock, each send and receive looks
 * at both counters without it and gives up at once on a full or an empty
 * queue. Two normal senders (one of them bounded), one
 * urgent sender and two receivers that wait without limit; the ring holds
 * two, so a send may be refused. The count read without a lock has a model
 * of its own (msgcount.pml).
 *
 * Checks: a send never writes a slot that holds a message nobody has copied
 * out; a receive that finds the count above 0 finds a written message at the
 * head (as Peek, which looks the same way, does); normal messages leave in
 * the order they entered, and no normal message leaves while an urgent one
 * waits; the count never exceeds C; a send is refused only while the count
 * reads C; nothing is lost or invented (received + left in the queue =
 * sent); no receiver is left
 * asleep beside a message (every run is bounded, so such a receiver is
 * still blocked when the rest has finished, and spin reports the invalid
 * end state), nor a waiting sender beside free room.
 *
 * Would have caught: a receive that raises `out` before it copies the
 * message out (a send overwrites it); a send that raises `in` before its
 * message is in the slot; an urgent send under the receivers' lock alone,
 * which races with a normal send for the last free slot; an urgent send that
 * counts itself by lowering `out`, which leaves the receivers' futex word
 * unchanged and a receiver asleep beside its message; a receive that wakes
 * no waiting sender; looks without a lock that read the counters in the
 * wrong order, which refuse a send to a queue that was never full, or find
 * nothing in a queue that was never empty; a send's look that takes the
 * difference of its two reads unsigned, which a receive between them turns
 * into a full queue; a send that refuses on the receivers' counter as last
 * read; a receive that finds the queue empty on the senders' counter as
 * last read.
 *
 * The model is sequentially consistent; the file's opening comment carries
 * the memory-ordering argument (sequentially consistent stores and loads of
 * the counters, in order under each lock) that makes the C++ behave so.
 *
 * pan-flags: -DSAFETY -DCOLLAPSE
 * mutation: FREE_BEFORE_COPY     a receive raises out before it copies the message out
 * mutation: COUNT_BEFORE_WRITE   a send raises in before it writes the slot
 * mutation: URGENT_WITHOUT_SENDERS an urgent send holds the receivers' lock only
 * mutation: URGENT_LOWERS_OUT    an urgent send counts itself by lowering out, not raising in
 * mutation: NO_SENDER_WAKE       a receive that raises out wakes no waiting sender
 * mutation: ROOM_LOOK_OUT_FIRST  a send's look without its lock reads out before in
 * mutation: MESSAGE_LOOK_IN_FIRST a receive's look without its lock reads in before out
 * mutation: UNSIGNED_LAG         a send's look without its lock takes the difference unsigned
 * mutation: STALE_REFUSAL        a send refuses on the receivers' counter as last read, without reading it again
 * mutation: STALE_EMPTY          a receive's look without its lock finds the queue empty on the senders' counter as last read
 */

#define C 2
#define EMPTY 0
#define URGENT 9
#define RECEIVERS 2
#define START 4        /* counters start above 0, so that `out` may fall below it */

byte slot[C];          /* EMPTY, or the message: 1.. for normal ones in their order, URGENT */
byte head;             /* the receivers' lock's */
byte tail;             /* the senders' lock's */
bool receivers_lock;
bool senders_lock;
byte in = START;       /* the senders' lock's: the receivers' futex word */
byte out = START;      /* the receivers' lock's: the bounded senders' futex word */
byte out_seen = START;  /* the senders' lock's: out as they last read it */
byte in_seen = START;   /* the receivers' lock's: in as they last read it */
byte waiting;
bool asleep[RECEIVERS];
byte sent;             /* sends that succeeded */
byte received;
byte normal_in;        /* ordinals of normal messages, as they entered */
byte normal_out;
byte urgent_waiting;   /* urgent messages in the ring */
byte senders_done;
byte senders_waiting;  /* bounded senders that may sleep on out */
bool sender_asleep;

inline lock(l)   { atomic { !l -> l = true } }
inline unlock(l) { l = false }

/* Under the senders' lock: the look at the receivers' counter, read again
   only when the value last read shows no room. */
inline room(ok)
{
    /* One step: in and out_seen are the lock's, out is read once. */
    atomic {
        ok = in - out_seen < C;
        if
        :: !ok ->
#ifndef STALE_REFUSAL
            out_seen = out;
#endif
            ok = in - out_seen < C;
            assert(ok || in - out == C)
        :: else -> skip
        fi
    }
}

inline raise_in()
{
    atomic { in++; assert(in - out <= C) }
}

inline write_slot(at, message)
{
    atomic { assert(slot[at] == EMPTY); slot[at] = message }
}

/* The futex wake of one sleeper, decided by a look at the waiter count
   taken earlier under the giver's lock. */
inline wake_a_receiver(decided)
{
    atomic {
        if
        :: decided && asleep[0] -> asleep[0] = false
        :: decided && asleep[1] -> asleep[1] = false
        :: else -> skip
        fi
    }
}

inline wake_a_sender(decided)
{
    atomic {
        if
        :: decided && sender_asleep -> sender_asleep = false
        :: else -> skip
        fi
    }
}

proctype normal_sender(bool waits)
{
    bool ok;
    bool counted;
    bool wake;
    byte ordinal;
    byte seen;
again:
    /* The look without the lock: in, then out. */
#ifdef ROOM_LOOK_OUT_FIRST
    seen = out;
    atomic { ok = in - seen < C; assert(ok || in - out == C); seen = 0 };
#elif defined(UNSIGNED_LAG)
    seen = in;
    atomic { ok = (seen - out + 256) % 256 < C; assert(ok || in - out == C); seen = 0 };
#else
    /* Signed: between the two reads, out may have passed the in read. The
       value the senders last read first, out itself only if that is full. */
    seen = in;
    ok = seen - out_seen < C;
    if
    :: !ok -> atomic { ok = seen - out < C; assert(ok || in - out == C) }
    :: else -> skip
    fi;
    seen = 0;
#endif
    if
    :: ok ->
    lock(senders_lock);
    room(ok);
    if
    :: ok ->
#ifdef COUNT_BEFORE_WRITE
        raise_in();
#endif
        ordinal = normal_in + 1;
        normal_in++;
        write_slot(tail, ordinal);
        tail = (tail + 1) % C;
#ifndef COUNT_BEFORE_WRITE
        raise_in();
#endif
        wake = waiting > 0;
        unlock(senders_lock);
        sent++;
        wake_a_receiver(wake)
    :: else -> unlock(senders_lock)
    fi
    :: else -> skip
    fi;
    /* A bounded send: counted, it tries again; then it sleeps only while
       out still reads in - C. */
    if
    :: !ok && waits && !counted ->
        lock(receivers_lock);
        senders_waiting++;
        unlock(receivers_lock);
        counted = true;
        goto again
    :: !ok && waits && counted ->
        atomic {
            if
            :: out + C == in -> sender_asleep = true
            :: else -> skip
            fi
        };
        !sender_asleep;
        goto again
    :: else -> skip
    fi;
    if
    :: counted -> senders_waiting--
    :: else -> skip
    fi;
    senders_done++
}

proctype urgent_sender()
{
    bool ok;
    bool wake;
    lock(receivers_lock);
#ifndef URGENT_WITHOUT_SENDERS
    lock(senders_lock);
#endif
    room(ok);
    if
    :: ok ->
        head = (head + C - 1) % C;
        write_slot(head, URGENT);
        urgent_waiting++;
#ifdef URGENT_LOWERS_OUT
        atomic { out--; assert(in - out <= C) }
#else
        raise_in();
#endif
        wake = waiting > 0
    :: else -> skip
    fi;
#ifndef URGENT_WITHOUT_SENDERS
    unlock(senders_lock);
#endif
    unlock(receivers_lock);
    if
    :: ok -> sent++; wake_a_receiver(wake)
    :: else -> skip
    fi;
    senders_done++
}

/* A look without the lock (out, then in), and under the receivers' lock
   the head, if the count has one. */
inline take(got, message, wake)
{
#ifdef MESSAGE_LOOK_IN_FIRST
    seen = in;
    atomic { got = seen != out; assert(got || in == out); seen = 0 };
#else
    seen = out;
    got = in_seen != seen;
    if
#ifdef STALE_EMPTY
    :: !got -> assert(in == out)
#else
    :: !got -> atomic { got = in != seen; assert(got || in == out) }
#endif
    :: else -> skip
    fi;
    seen = 0;
#endif
    if
    :: got ->
    lock(receivers_lock);
    atomic {
        if
        :: in_seen == out -> in_seen = in
        :: else -> skip
        fi
    };
    if
    :: in_seen != out ->
        message = slot[head];
        assert(message != EMPTY);
#ifdef FREE_BEFORE_COPY
        out++;
#endif
        if
        :: message == URGENT -> urgent_waiting--
        :: else ->
            assert(urgent_waiting == 0);
            normal_out++;
            assert(message == normal_out)
        fi;
        slot[head] = EMPTY;
        head = (head + 1) % C;
#ifndef FREE_BEFORE_COPY
        out++;
#endif
        received++;
        wake = senders_waiting > 0;
        got = true
    :: else -> got = false
    fi;
    unlock(receivers_lock)
    :: else -> skip
    fi;
#ifndef NO_SENDER_WAKE
    if
    :: got -> wake_a_sender(wake)
    :: else -> skip
    fi
#endif
}

proctype receiver(byte me)
{
    bool got;
    bool wake;
    byte message;
    byte seen;
    take(got, message, wake);
    if
    :: !got ->
        /* Counted under the senders' lock, which every send holds while it
           raises in and looks at the count. */
        lock(senders_lock);
        waiting++;
        unlock(senders_lock);
        do
        :: take(got, message, wake);
           if
           :: got -> break
           :: else ->
               /* The futex sleeps only while in still reads the out seen. */
               seen = out;
               atomic {
                   if
                   :: in == seen -> asleep[me] = true
                   :: else -> skip
                   fi
               };
               !asleep[me]
           fi
        od;
        waiting--
    :: else -> skip
    fi
}

/* At least two sends succeed, since the ring holds two and nothing else
   takes room: both receivers must finish. */
init
{
    atomic {
        run normal_sender(false);
        run normal_sender(true);
        run urgent_sender();
        run receiver(0);
        run receiver(1)
    };
    (senders_done == 3 && _nr_pr == 1);
    assert(received + in - out == sent);
    assert(sent >= RECEIVERS)
}
