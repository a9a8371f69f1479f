// counting_scope without the counting allocator, for builds whose sanitizer
// owns malloc (ThreadSanitizer): scopes open and close, and count nothing.
#include "counting_allocator.h"

counting_scope::counting_scope() : outer_(nullptr) {}

counting_scope::~counting_scope()
{
    outer_ = nullptr; // nothing to restore: no scope was ever current
}
