// A mutex, a condition variable and a detached thread: pthreads on Linux,
// Win32's own on Windows (no winpthreads DLL for the addon to carry).
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#ifdef _WIN32
struct Mutex {
    SRWLOCK lock = SRWLOCK_INIT;
    void take() { AcquireSRWLockExclusive(&lock); }
    void give() { ReleaseSRWLockExclusive(&lock); }
};
struct Cond {
    CONDITION_VARIABLE cond = CONDITION_VARIABLE_INIT;
    void wait(Mutex &m) { SleepConditionVariableSRW(&cond, &m.lock, INFINITE, 0); }
    void signal() { WakeConditionVariable(&cond); }
    void broadcast() { WakeAllConditionVariable(&cond); }
};
#else
struct Mutex {
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    // Spins a little before it sleeps: the pool's holders keep it for a few
    // instructions, far less than a sleep and a wake-up cost.
    pthread_mutex_t lock = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
#endif
    void take()
    {
        pthread_mutex_lock(&lock);
    }
    void give()
    {
        pthread_mutex_unlock(&lock);
    }
};
struct Cond {
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    void wait(Mutex &m) { pthread_cond_wait(&cond, &m.lock); }
    void signal() { pthread_cond_signal(&cond); }
    void broadcast() { pthread_cond_broadcast(&cond); }
};
#endif

struct Held {
    Mutex &m;
    explicit Held(Mutex &mutex) : m(mutex) { m.take(); }
    ~Held() { m.give(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// Starts run(arg) on a new detached thread with a small stack (the library's
// calls need little); 0, or the system's error number.
int thread_start(void (*run)(void *), void *arg);
