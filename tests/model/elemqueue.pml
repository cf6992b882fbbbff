/*
 * One ring of the fixed-size element queue (src/oscqueue.cpp) with a lock
 * at each end: a put stores an address at the write index, raises the
 * ring's count and posts the ring's semaphore, all under the put end's
 * lock; a take first claims a unit of the semaphore, outside any lock (it
 * may sleep there), and only then enters the take end's lock and takes the
 * address at the read index. The ring holds C addresses; PUTTERS threads put
 * one distinct address each and as many takers take one each.
 *
 * Checks: a take that holds a unit always finds an address at the read
 * index (the assertion on the ring's count and a slot that is not empty);
 * no put overwrites an address nobody has taken; every address comes out
 * exactly once, in the order the puts entered; the semaphore never holds
 * more units than the ring holds addresses.
 *
 * Would have caught: a put that posts before it stores its address, and
 * takes that do not all hold the take end's lock (two of them take the
 * same address).
 *
 * Sequentially consistent; the file's opening comment argues why the posts,
 * made in ring order under the put end's lock, order the addresses for the
 * takes on a weakly ordered processor.
 *
 * pan-flags: -DSAFETY
 * mutation: POST_BEFORE_STORE  a put posts its unit before it stores the address
 * mutation: TAKE_WITHOUT_LOCK  a take reads and advances the read index outside the take end's lock
 */

#define C 2
#define PUTTERS 3
#define EMPTY 0

byte ring[C];
byte read_index;
byte write_index;
byte count;        /* the ring's count, changed at both ends */
byte room = C;     /* addresses the other ring could hand out */
byte units;        /* the ring's semaphore */
bool take_end;
bool put_end;
byte entered;      /* ordinal of the last address stored */
byte left;         /* ordinal of the last address taken */
byte taken;

inline lock(l)   { atomic { !l -> l = true } }
inline unlock(l) { l = false }

inline post()
{
    atomic { units++; assert(units <= count) }
}

/* Each putter holds an address until it puts it; with C slots at most C
   are in the ring, so a putter first waits for room, as a producer waits
   for an empty element. */
proctype putter()
{
    atomic { room > 0 -> room-- };
    lock(put_end);
#ifdef POST_BEFORE_STORE
    atomic { units++ };
#endif
    atomic {
        assert(ring[write_index] == EMPTY);
        entered++;
        ring[write_index] = entered
    };
    write_index = (write_index + 1) % C;
    count++;
#ifndef POST_BEFORE_STORE
    post();
#endif
    unlock(put_end)
}

proctype taker()
{
    byte address;
    atomic { units > 0 -> units-- };
#ifndef TAKE_WITHOUT_LOCK
    lock(take_end);
#endif
    assert(count > 0);
    address = ring[read_index];
    assert(address != EMPTY);
    ring[read_index] = EMPTY;
    read_index = (read_index + 1) % C;
    atomic {
        assert(address == left + 1);
        left = address;
        count--;
        taken++
    };
    room++;
#ifndef TAKE_WITHOUT_LOCK
    unlock(take_end)
#endif
}

init
{
    byte i;
    atomic {
        for (i : 1 .. PUTTERS) {
            run putter();
            run taker()
        }
    };
    (_nr_pr == 1);
    assert(taken == PUTTERS && count == 0 && units == 0)
}
