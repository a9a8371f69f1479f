/*
 * Puts counting versions in front of the C allocation functions, with one thread-local pointer
 * naming the counters to add to. A counting_scope points it at its own counters and puts the
 * previous value back when it ends, so scopes nest, must close in reverse order on the thread that
 * opened them, and an inner scope's calls are not added to the outer one.
 */
#include "counting_allocator.h"

#include <cerrno>
#include <cstdlib>

// glibc's allocator under its own names: the counting versions below end there.
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

// Plain pointer in static TLS of the program: reading it allocates nothing.
thread_local allocation_counts *current = nullptr;

void count_allocation(size_t size)
{
    if (current != nullptr) {
        ++current->allocations;
        current->bytes += size;
    }
}

} // namespace

counting_scope::counting_scope() : outer_(current)
{
    current = &counts_;
}

counting_scope::~counting_scope()
{
    current = outer_;
}

extern "C" {

void *malloc(size_t size)
{
    // Counted before the call, so an allocation that fails is counted too.
    count_allocation(size);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    count_allocation(count * size);
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    // Counts the full new size, not the growth, and adds nothing to frees.
    count_allocation(size);
    return __libc_realloc(block, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

void *memalign(size_t alignment, size_t size)
{
    count_allocation(size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size)
{
    // With 8-byte pointers, 24 passes the first test but 24 & 23 is 16, so it is refused,
    // uncounted and with *out untouched.
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count_allocation(size);
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

void free(void *block)
{
    if (block != nullptr && current != nullptr)
        ++current->frees;
    __libc_free(block);
}

} // extern "C"
