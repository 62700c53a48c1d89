// bench_measure: runs one command and reports its wall time, peak resident
// set and exit status on one line of standard output:
//
//   wall_s=1.234 max_rss_kib=56789 status=0 cpu_s=4.321
//
// status is the exit status, "signal:N" when the command was killed, or
// "timeout" when it ran past --timeout and was killed for it.
//
//   bench_measure [--in FILE] [--out FILE] [--err FILE] [--timeout SECONDS]
//                 [--mem-limit MIB] -- COMMAND [ARG...]
//
// --mem-limit caps the command's address space (RLIMIT_AS), so that a run too
// big for a shared machine fails its allocation instead of crowding others.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: bench_measure [--in FILE] [--out FILE] [--err FILE] [--timeout SECONDS] [--mem-limit "
    "MIB] -- COMMAND [ARG...]\n";

struct Options {
  const char* in = nullptr;
  const char* out = nullptr;
  const char* err = nullptr;
  unsigned timeout = 0;         // seconds; 0: none
  unsigned long mem_limit = 0;  // MiB; 0: none
  char** command = nullptr;
};

bool parse_args(int argc, char** argv, Options& options) {
  int k = 1;
  for (; k < argc && std::strcmp(argv[k], "--") != 0; k += 2) {
    if (k + 1 >= argc) return false;
    std::string flag = argv[k];
    const char* value = argv[k + 1];
    if (flag == "--in") {
      options.in = value;
    } else if (flag == "--out") {
      options.out = value;
    } else if (flag == "--err") {
      options.err = value;
    } else if (flag == "--timeout") {
      char* end = nullptr;
      unsigned long seconds = std::strtoul(value, &end, 10);
      if (*value == '\0' || *end != '\0' || seconds > 1000000) return false;
      options.timeout = static_cast<unsigned>(seconds);
    } else if (flag == "--mem-limit") {
      char* end = nullptr;
      options.mem_limit = std::strtoul(value, &end, 10);
      if (*value == '\0' || *end != '\0' || options.mem_limit > (1UL << 30)) return false;
    } else {
      return false;
    }
  }
  if (k + 1 >= argc) return false;
  options.command = argv + k + 1;
  return true;
}

// In the child: points descriptor `fd` at `path`, if given.
void redirect(int fd, const char* path, int flags) {
  if (path == nullptr) return;
  int opened = open(path, flags, 0644);
  if (opened < 0 || dup2(opened, fd) < 0) {
    std::fprintf(stderr, "bench_measure: %s: %s\n", path, std::strerror(errno));
    _exit(127);
  }
  close(opened);
}

double seconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
}

// SIGALRM only has to interrupt wait4; the handler itself does nothing.
void on_alarm(int) {}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_args(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_alarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);  // no SA_RESTART: wait4 returns EINTR

  // The last run's outputs are emptied before the clock starts: freeing a
  // large file's pages is not the measured program's work.
  for (const char* path : {options.out, options.err}) {
    if (path != nullptr) close(open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("bench_measure: fork");
    return 2;
  }
  if (pid == 0) {
    redirect(0, options.in, O_RDONLY);
    redirect(1, options.out, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(2, options.err, O_WRONLY | O_CREAT | O_TRUNC);
    if (options.mem_limit > 0) {
      rlim_t bytes = static_cast<rlim_t>(options.mem_limit) << 20;
      rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
    }
    execvp(options.command[0], options.command);
    std::fprintf(stderr, "bench_measure: %s: %s\n", options.command[0], std::strerror(errno));
    _exit(127);
  }
  if (options.timeout > 0) alarm(options.timeout);
  int status = 0;
  rusage usage{};
  bool timed_out = false;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("bench_measure: wait4");
      return 2;
    }
    // Only SIGALRM is caught, so an interrupted wait means the time is up.
    if (!timed_out && options.timeout > 0) {
      timed_out = true;
      kill(pid, SIGKILL);
    }
  }
  double wall = seconds_since(start);
  std::string verdict;
  if (timed_out) {
    verdict = "timeout";
  } else if (WIFEXITED(status)) {
    verdict = std::to_string(WEXITSTATUS(status));
  } else {
    verdict = "signal:" + std::to_string(WTERMSIG(status));
  }
  // ru_maxrss is in KiB on Linux; cpu_s is user plus system time, the work
  // done on all threads.
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("wall_s=%.3f max_rss_kib=%ld status=%s cpu_s=%.3f\n", wall, usage.ru_maxrss,
              verdict.c_str(), cpu);
  return 0;
}
