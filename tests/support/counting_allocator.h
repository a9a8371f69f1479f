// Counts the calls into the C allocator that the calling thread makes while
// a counting_scope is open. Linking counting_allocator.cpp into a program
// replaces malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign
// with versions that count and then hand over to glibc's own allocator, so
// operator new and everything else that ends in malloc is counted too. Other
// threads are not counted, so a device thread in the same test is not seen.
#pragma once

#include <cstddef>
#include <cstdint>

struct allocation_counts {
    uint64_t allocations = 0; // calls that allocate or reallocate
    uint64_t bytes = 0;       // bytes asked for by those calls
    uint64_t frees = 0;       // free() of a non-null pointer
};

class counting_scope {
public:
    counting_scope();
    ~counting_scope();
    counting_scope(const counting_scope &) = delete;
    counting_scope &operator=(const counting_scope &) = delete;

    const allocation_counts &counts() const { return counts_; }

private:
    allocation_counts counts_;
    allocation_counts *outer_;
};
