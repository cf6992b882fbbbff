/*
 * The storage model of every thread-local variable of the library, chosen
 * once here for the C library in use. A signal handler (the suspension's)
 * reads some of them, and a variable of a library loaded with dlopen is
 * reached through __tls_get_addr unless it sits in the static block:
 *
 * - glibc allocates a loaded library's block for a thread lazily, on that
 *   thread's first access, with malloc: not async-signal-safe. Initial-exec
 *   places the variables in the static block instead; a library loaded
 *   later gets room there from the surplus glibc keeps for this, which
 *   these few words fit.
 * - musl refuses initial-exec in a library loaded with dlopen ("initial-exec
 *   TLS resolves to dynamic definition"), but allocates every thread's
 *   block of a library inside the dlopen that loads it, so its
 *   __tls_get_addr only reads: the default model is safe in the handler.
 *
 * musl names itself with no macro: any C library but glibc takes the
 * default model, which is always correct and at worst a call dearer.
 */
#ifndef VANTRIX_OSTLS_H
#define VANTRIX_OSTLS_H

#include <stdlib.h> /* __GLIBC__, from <features.h> */

#ifdef __GLIBC__
#define VX_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#define VX_TLS_MODEL
#endif

#endif /* VANTRIX_OSTLS_H */
