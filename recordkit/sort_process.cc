/*
 * Runs sort as a child process joined to us by two pipes. The order of calls is start_sort,
 * feed_sort for the lines, close_sort_input, reading output to its end, then finish_sort. sort can
 * give no line before its input ends, so reading output while input is open would wait forever.
 * Descriptors and pid go back to -1 once given up, so that the destructor can follow finish_sort
 * without closing or waiting twice.
 */
#include "recordkit/sort_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "recordkit/tool_error.h"
#include "utils/io/io_error.h"
#include "utils/io/write_all.h"

extern char** environ;

namespace {

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Our environment with LC_ALL=C, so that sort compares bytes whatever
// locale the caller has.
std::vector<std::string> c_locale_environment() {
  std::vector<std::string> settings{"LC_ALL=C"};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // LC_ALL outranks LANG and the other LC_ variables, so only an inherited LC_ALL has to be
    // dropped.
    if (!std::string_view(*entry).starts_with("LC_ALL=")) settings.emplace_back(*entry);
  }
  return settings;
}

// The null-ended array posix_spawnp expects; its pointers reach into `words`, which must outlive
// it unchanged.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> result;
  for (std::string& word : words) result.push_back(word.data());
  result.push_back(nullptr);
  return result;
}

pid_t wait_child(pid_t pid, int& status) {
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  return done;
}

}  // namespace

SortProcess::~SortProcess() {
  close_fd(input);
  close_fd(output);
  if (pid > 0) {
    // The wait after the signal reaps the child, so that no zombie is left.
    kill(pid, SIGTERM);
    int status = 0;
    wait_child(pid, status);
  }
}

void start_sort(SortProcess& sort, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"sort", "-s", "-t", "\t", "-k1,1"};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<std::string> environment = c_locale_environment();
  int to_sort[2], from_sort[2];
  // O_CLOEXEC keeps our pipe ends out of the child: a sort holding the write end of its own input
  // would never see it end. The copies made by dup2 as 0 and 1 do not carry the flag.
  if (pipe2(to_sort, O_CLOEXEC) != 0) {
    throw ToolError(std::string("cannot run sort: ") + std::strerror(errno));
  }
  if (pipe2(from_sort, O_CLOEXEC) != 0) {
    // Saved because close may change errno.
    int error = errno;
    close(to_sort[0]);
    close(to_sort[1]);
    throw ToolError(std::string("cannot run sort: ") + std::strerror(error));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_sort[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_sort[1], 1);
  // We ignore SIGPIPE and SIGXFSZ to report failed writes; sort keeps the
  // usual behaviour.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> env = pointers(environment);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, "sort", &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(to_sort[0]);
  // While we held this write end, reading output would never reach its end.
  close(from_sort[1]);
  if (error != 0) {
    close(to_sort[1]);
    close(from_sort[0]);
    throw ToolError(std::string("cannot run sort: ") + std::strerror(error));
  }
  sort.pid = pid;
  sort.input = to_sort[1];
  sort.output = from_sort[0];
}

void feed_sort(SortProcess& sort, std::string_view text) {
  try {
    write_all(sort.input, text);
  } catch (const IoError&) {
    // This throws if the sort failed, replacing the write error; the rethrow is reached only when
    // it exited with status 0.
    finish_sort(sort);
    throw;
  }
}

void close_sort_input(SortProcess& sort) { close_fd(sort.input); }

void finish_sort(SortProcess& sort) {
  close_fd(sort.input);
  close_fd(sort.output);
  int status = 0;
  pid_t done = wait_child(sort.pid, status);
  // Cleared before any throw below, so that the destructor does not signal a pid already waited
  // for.
  sort.pid = -1;
  if (done < 0) throw ToolError(std::string("sort failed: ") + std::strerror(errno));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) {
    throw ToolError("sort failed: exit status " + std::to_string(WEXITSTATUS(status)));
  }
  throw ToolError("sort failed: signal " + std::to_string(WTERMSIG(status)));
}
