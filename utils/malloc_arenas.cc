#include "utils/malloc_arenas.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace {

// What glibc reserves for each arena beyond the first on a 64-bit system
// (HEAP_MAX_SIZE), mapped whether it is used or not. Left alone, it makes
// one arena per thread up to 8 per core: on 15 threads close to 1 GiB of
// address space that a run with a 100 MB peak never touches.
constexpr std::uint64_t kArenaReservation = std::uint64_t{64} << 20;

// The soft limit of `resource`, or 0 when there is none.
std::uint64_t finite_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

}  // namespace

int malloc_arenas_within(std::uint64_t limit_bytes) {
  const std::uint64_t arenas = limit_bytes / 4 / kArenaReservation;
  // glibc's own ceiling is far below this; the cast needs it.
  return static_cast<int>(std::clamp<std::uint64_t>(arenas, 1, 1024));
}

void bound_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  const std::uint64_t address_space = finite_limit(RLIMIT_AS);
  const std::uint64_t data = finite_limit(RLIMIT_DATA);
  if (address_space == 0 && data == 0) return;
  const std::uint64_t limit =
      address_space == 0 ? data : (data == 0 ? address_space : std::min(address_space, data));
  mallopt(M_ARENA_MAX, malloc_arenas_within(limit));
}
