// How many worker threads the heavy phases use.
#ifndef UTILS_WORKERS_H_
#define UTILS_WORKERS_H_

// OMP_NUM_THREADS when it holds a positive integer (at most 1024),
// otherwise the number of cores this process may run on; at least 1.
int worker_count();

#endif  // UTILS_WORKERS_H_
