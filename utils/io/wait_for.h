// Waiting on a descriptor that whoever started the program may have left
// non-blocking.
#ifndef UTILS_IO_WAIT_FOR_H_
#define UTILS_IO_WAIT_FOR_H_

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT); throws
// IoError("<what>: ...") when even waiting fails.
void wait_for(int fd, short events, const char* what);

#endif  // UTILS_IO_WAIT_FOR_H_
