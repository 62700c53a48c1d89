#include "python/bindings/mapped_array.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

std::size_t page_rounded(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* map_room(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  // No swap is set aside for the reservation: only the pages written count,
  // and the reservation may well be far larger than the result.
  void* room = mmap(nullptr, page_rounded(bytes), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return room == MAP_FAILED ? nullptr : room;
}

void unmap_tail(void* room, std::size_t keep, std::size_t bytes) {
  const std::size_t from = page_rounded(keep);
  const std::size_t to = page_rounded(bytes);
  if (from < to) munmap(static_cast<char*>(room) + from, to - from);
}
