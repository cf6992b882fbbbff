/*
 * The message queue's count read without a lock (GetElementCount in
 * src/osmqueue.cpp): the count is in - out, two counters that only their
 * own ends write (each under its own lock, so here each end is one process
 * whose steps are atomic), both only growing. The reader loads in, out and
 * in again, and takes the difference once in has not moved.
 * A sender and an urgent sender raise in while the count is below C; two
 * receivers raise out while it is above 0; two readers read meanwhile.
 *
 * Checks: every count read lies within 0..C, and equals in - out as it was
 * at the moment out was read.
 *
 * Would have caught: one read of each counter, in either order (a send or
 * a receive between the reads carries the difference outside 0..C).
 *
 * Sequentially consistent; the opening comment of src/osmqueue.cpp argues
 * why acquire loads give the same bounds on a weakly ordered processor.
 *
 * pan-flags: -DSAFETY
 * mutation: OUT_THEN_IN   the count is one read of out and then one of in
 * mutation: IN_THEN_OUT   the count is one read of in and then one of out
 */

#define C 2
#define SENDS 3

byte in;
byte out;
byte sends;

proctype sender()
{
    do
    :: atomic { sends < SENDS && in - out < C -> in++; sends++ }
    :: atomic { sends >= SENDS -> break }
    od
}

proctype receiver()
{
    do
    :: atomic { in != out -> out++ }
    :: atomic { sends >= SENDS && in == out -> break }
    od
}

proctype reader()
{
    byte first;
    byte seen_out;
    byte again;
    byte count;
    byte looks;
    do
    :: looks < 2 ->
#if defined(OUT_THEN_IN)
        seen_out = out;
        first = in;
#elif defined(IN_THEN_OUT)
        first = in;
        seen_out = out;
#else
        first = in;
        do
        :: atomic { seen_out = out; count = in - out };
           again = in;
           if
           :: again == first -> break
           :: else -> first = again
           fi
        od;
        assert(first - seen_out == count);
#endif
        assert(first - seen_out >= 0 && first - seen_out <= C);
        looks++
    :: else -> break
    od
}

init
{
    atomic {
        run sender();
        run sender();
        run receiver();
        run receiver();
        run reader();
        run reader()
    }
}
