// How many worker threads the heavy phases use.
#ifndef UTILS_WORKERS_H_
#define UTILS_WORKERS_H_

// OMP_NUM_THREADS when it holds a positive integer (at most 1024),
// otherwise the number of cores this process may run on; at least 1.
int worker_count();

// With more than one thread, has the allocator give freed memory back to
// the system soon rather than keep it in each thread's heap, so that a run
// on many threads peaks near the memory of one; with one, changes nothing.
void return_freed_memory_with_threads(int threads);

#endif  // UTILS_WORKERS_H_
