#include "utils/guarded_main.h"

#include <signal.h>

#include <exception>
#include <new>
#include <string>

#include "utils/io/stopping_signal.h"
#include "utils/malloc_arenas.h"
#include "utils/run_log.h"

int run_guarded(int (*body)(int, char**), int argc, char** argv) {
  // Before any thread starts: a memory limit then holds what it says.
  bound_malloc_arenas();
  signal(SIGPIPE, SIG_IGN);
  // Likewise a file at its size limit: the write fails and is reported.
  signal(SIGXFSZ, SIG_IGN);
  catch_stopping_signals();
  std::string message;
  try {
    return body(argc, argv);
  } catch (const std::bad_alloc&) {
    message = "out of memory";
  } catch (const std::exception& error) {
    // IoError and LimitError carry their whole message; whatever else the
    // library throws (a thread that cannot start, say) ends the run the
    // same way, never in an abort.
    message = error.what();
  } catch (...) {
    message = "unknown failure";
  }
  write_stderr(message + "\n");
  return 1;
}
