/* The native half of olvadi.AsyncDevice (see olvadi_async.c). Not a public
 * interface: the Python package and the helper's own tests are its users. */
#ifndef OLVADI_ASYNC_H
#define OLVADI_ASYNC_H

#include <stdint.h>

/* What a job makes: the library's call of that name; NOTHING makes none and
 * finishes with 0 (the cost of the hand-over alone, for the benchmark). */
#define OLVADI_ASYNC_NOTHING 0
#define OLVADI_ASYNC_READ 1
#define OLVADI_ASYNC_WRITE 2
#define OLVADI_ASYNC_TIMESTAMP 3
#define OLVADI_ASYNC_CLOSE 4

/* The code of a call that failed because no thread could be started to make
 * it (none of the library's codes is negative). */
#define OLVADI_ASYNC_NO_THREAD (-1)

#endif
