// Keeping the allocator's per-thread reservations inside a memory limit.
#ifndef UTILS_MALLOC_ARENAS_H_
#define UTILS_MALLOC_ARENAS_H_

#include <cstdint>

// The most allocator arenas whose address-space reservations (64 MiB each)
// take at most a quarter of `limit_bytes`; at least 1.
int malloc_arenas_within(std::uint64_t limit_bytes);

// When the process runs under a finite address-space or data limit
// (RLIMIT_AS, RLIMIT_DATA: `ulimit -v`, `ulimit -d`), caps the allocator's
// arenas at malloc_arenas_within(the smaller limit), unless MALLOC_ARENA_MAX
// says otherwise. Call before any thread starts.
void bound_malloc_arenas();

#endif  // UTILS_MALLOC_ARENAS_H_
