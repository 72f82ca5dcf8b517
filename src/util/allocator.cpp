/*
 * Wraps two glibc calls: one caps arenas, one trims memory.
 */
#include "util/allocator.hpp"

#include <malloc.h>

namespace qv::allocator {

void bound_arenas() { ::mallopt(M_ARENA_MAX, ARENAS); }

void release_free_memory() { ::malloc_trim(0); }

}  // namespace qv::allocator
