/*
 * The message queue's two-lock protocol (src/osmqueue.cpp): a ring of C
 * slots, the receivers' lock over the read index (receives, Peek and the
 * urgent send, which writes in front of the head), the senders' lock over
 * the write index, a count of free room that a send reserves under its own
 * end's lock (and, finding none, again under both ends' locks before it
 * refuses), and the count of messages a receive can take, which receivers
 * wait on through the wait core (src/oswait.h).
 * Two normal senders, one urgent sender and two receivers that wait without
 * limit; the ring holds two, so one send may be refused. One of the normal
 * senders is a bounded send (SendWithin) without limit: refused, it counts
 * itself among the waiting senders, tries again, and sleeps on the free
 * room through the same wait core until a receive that gives room back
 * wakes it.
 *
 * Checks: a send never writes a slot that holds a message nobody has copied
 * out; a receive that finds the count above 0 finds a written message at
 * the head (and so does Peek, which looks the same way); normal messages
 * leave in the order they entered, and no normal message leaves while an
 * urgent one waits; the count never exceeds the capacity; a send is refused
 * only by a full queue (at the refusal, the count reads the capacity, so a
 * half-done send or receive elsewhere never makes an empty queue refuse a
 * real-time sender that cannot wait for it); nothing is lost
 * or invented (received + left in the queue = sent); no receiver is left
 * asleep beside a message (every run is bounded, so such a receiver is
 * still blocked when the rest has finished, and spin reports the invalid
 * end state), nor a waiting sender beside free room.
 *
 * Would have caught: a receive that gives its slot back before copying the
 * message out (a send overwrites it); a send that raises the count before
 * its message is in the slot; an urgent send under the senders' lock, which
 * races with a receive for the head; the room reserved before any lock and
 * refused at once, which let a send or receive preempted half-way (holding
 * no lock to inherit through) make a queue refuse while it counted none; a
 * receive that gives room back and wakes no waiting sender.
 *
 * The model is sequentially consistent; the file's opening comment carries
 * the memory-ordering argument (release and acquire on the two counts, in
 * order under each lock) that makes the C++ behave so.
 *
 * pan-flags: -DSAFETY
 * mutation: FREE_BEFORE_COPY     a receive returns the room before it copies the message out
 * mutation: COUNT_BEFORE_WRITE   a send raises the count before it writes the slot
 * mutation: URGENT_UNDER_SENDERS an urgent send takes the senders' lock, not the receivers'
 * mutation: RESERVE_BEFORE_LOCK  a send reserves before any lock and refuses at once when there is no room
 * mutation: NO_SENDER_WAKE       a receive that gives room back wakes no waiting sender
 */

#define C 2
#define EMPTY 0
#define URGENT 9
#define RECEIVERS 2

byte slot[C];          /* EMPTY, or the message: 1.. for normal ones in their order, URGENT */
byte head;             /* the receivers' lock's */
byte tail;             /* the senders' lock's */
bool receivers_lock;
bool senders_lock;
byte free_room = C;
byte count;            /* messages a receive can take: the receivers' futex word */
byte waiting;
bool asleep[RECEIVERS];
byte sent;             /* sends that succeeded */
byte received;
byte normal_in;        /* ordinals of normal messages, as they entered */
byte normal_out;
byte urgent_waiting;   /* urgent messages in the ring */
byte senders_done;
byte senders_waiting;  /* bounded senders that may sleep on free_room */
bool sender_asleep;

inline lock(l)   { atomic { !l -> l = true } }
inline unlock(l) { l = false }

inline reserve(ok)
{
    atomic {
        if
        :: free_room > 0 -> free_room--; ok = true
        :: else -> ok = false
        fi
    }
}

inline wake_a_receiver()
{
    atomic {
        if
        :: waiting > 0 && asleep[0] -> asleep[0] = false
        :: waiting > 0 && asleep[1] -> asleep[1] = false
        :: else -> skip
        fi
    }
}

inline wake_a_sender()
{
    atomic {
        if
        :: senders_waiting > 0 && sender_asleep -> sender_asleep = false
        :: else -> skip
        fi
    }
}

/* A refusal stands only where both ends are settled: nobody is half-way. */
inline refuse_when_full()
{
    assert(count == C)
}

inline raise_count()
{
    atomic { count++; assert(count <= C) }
}

inline write_slot(at, message)
{
    atomic { assert(slot[at] == EMPTY); slot[at] = message }
}

proctype normal_sender(bool waits)
{
    bool ok;
    bool counted;
    byte ordinal;
again:
#ifdef RESERVE_BEFORE_LOCK
    reserve(ok);
    if
    :: ok -> lock(senders_lock)
    :: else -> refuse_when_full()
    fi;
#else
    lock(senders_lock);
    reserve(ok);
    if
    :: !ok ->
        lock(receivers_lock);
        reserve(ok);
        if
        :: !ok -> refuse_when_full()
        :: else -> skip
        fi;
        unlock(receivers_lock)
    :: else -> skip
    fi;
    if
    :: !ok -> unlock(senders_lock)
    :: else -> skip
    fi;
#endif
    /* A bounded send: counted, it tries again; then it sleeps only while
       the room still reads 0. */
    if
    :: !ok && waits && !counted -> senders_waiting++; counted = true; goto again
    :: !ok && waits && counted ->
        atomic {
            if
            :: free_room == 0 -> sender_asleep = true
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
    if
    :: ok ->
#ifdef COUNT_BEFORE_WRITE
        raise_count();
#endif
        ordinal = normal_in + 1;
        normal_in++;
        write_slot(tail, ordinal);
        tail = (tail + 1) % C;
#ifndef COUNT_BEFORE_WRITE
        raise_count();
#endif
        unlock(senders_lock);
        sent++;
        wake_a_receiver()
    :: else -> skip
    fi;
    senders_done++
}

proctype urgent_sender()
{
    bool ok;
#ifdef URGENT_UNDER_SENDERS
    reserve(ok);
    if
    :: ok -> lock(senders_lock)
    :: else -> skip
    fi;
#elif defined(RESERVE_BEFORE_LOCK)
    reserve(ok);
    if
    :: ok -> lock(receivers_lock)
    :: else -> refuse_when_full()
    fi;
#else
    /* Its own end first; finding no room, both ends in the senders' order. */
    lock(receivers_lock);
    reserve(ok);
    if
    :: !ok ->
        unlock(receivers_lock);
        lock(senders_lock);
        lock(receivers_lock);
        reserve(ok);
        unlock(senders_lock);
        if
        :: !ok -> refuse_when_full(); unlock(receivers_lock)
        :: else -> skip
        fi
    :: else -> skip
    fi;
#endif
    if
    :: ok ->
        head = (head + C - 1) % C;
        write_slot(head, URGENT);
        urgent_waiting++;
        raise_count();
#ifdef URGENT_UNDER_SENDERS
        unlock(senders_lock);
#else
        unlock(receivers_lock);
#endif
        sent++;
        wake_a_receiver()
    :: else -> skip
    fi;
    senders_done++
}

/* Under the receivers' lock: takes the head if the count has one. */
inline take(got, message)
{
    lock(receivers_lock);
    if
    :: count > 0 ->
        message = slot[head];
        assert(message != EMPTY);
#ifdef FREE_BEFORE_COPY
        free_room++;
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
        count--;
#ifndef FREE_BEFORE_COPY
        free_room++;
#endif
        received++;
        got = true
    :: else -> got = false
    fi;
    unlock(receivers_lock);
#ifndef NO_SENDER_WAKE
    if
    :: got -> wake_a_sender()
    :: else -> skip
    fi
#endif
}

proctype receiver(byte me)
{
    bool got;
    byte message;
    take(got, message);
    if
    :: !got ->
        waiting++;
        do
        :: take(got, message);
           if
           :: got -> break
           :: else ->
               /* The futex sleeps only while the count still reads 0. */
               atomic {
                   if
                   :: count == 0 -> asleep[me] = true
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
    assert(received + count == sent);
    assert(sent >= RECEIVERS)
}
