/*
 * Runs a program as a child process with its standard streams on pipes, files or a given
 * descriptor, and collects its output, errors, exit status and peak memory. run_program prepares
 * the argument list, forks, and lets start_child set up the descriptors and limits before exec.
 * The parent then feeds input and drains both outputs in a single poll loop, so neither side can
 * block the other for good, and reaps the child last. InputBursts decides how many input bytes may
 * go out and when.
 */
#include "tests/run_program.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

// Reports errno, so it has to be called before anything else can overwrite it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::to_string(errno));
}

// The wrapper's words, its program found on PATH here, since the child
// may only exec a path.
std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  if (const char* wrapper = std::getenv("ITEMSIM_TEST_WRAPPER")) {
    std::istringstream text(wrapper);
    for (std::string word; text >> word;) words.push_back(word);
  }
  const char* path = std::getenv("PATH");
  // A word with a slash is already a path and needs no search.
  if (words.empty() || words[0].find('/') != std::string::npos || path == nullptr) return words;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + words[0];
    if (access(candidate.c_str(), X_OK) == 0) {
      words[0] = candidate;
      break;
    }
  }
  return words;
}

// The offset just past the `lines`-th newline of `text`, or npos.
std::size_t end_of_lines(const std::string& text, std::size_t lines) {
  // For "a\nb\nc" and 2 lines the result is 4, the offset of "c"; for 0 lines it is 0.
  std::size_t pos = 0;
  for (std::size_t k = 0; k < lines; ++k) {
    pos = text.find('\n', pos);
    if (pos == std::string::npos) return pos;
    ++pos;
  }
  return pos;
}

// The bursts of input_bursts_seed, or, for seed 0, one endless burst.
class InputBursts {
 public:
  explicit InputBursts(std::uint64_t seed) : random_(seed), bursty_(seed != 0) {
    if (bursty_) next();
  }
  std::size_t left() const { return left_; }
  // The milliseconds until the current burst may start, 0 once it may.
  int pause_ms() const {
    // Rounded up, so that 0.2 ms still to go gives 1 and not the 0 that means the burst may start.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(start_ - Clock::now()).count();
    return wait > 0 ? static_cast<int>(wait) : 0;
  }
  void fed(std::size_t bytes) {
    // The caller writes at most left() bytes at a time, so this cannot wrap below zero.
    left_ -= bytes;
    if (bursty_ && left_ == 0) next();
  }

 private:
  using Clock = std::chrono::steady_clock;
  void next() {
    // The exponent is drawn evenly, not the size, so short bursts are as common as long ones: 3.5
    // gives 11 bytes, 15 gives 32768. The size is at least 1, so a new burst is never empty.
    const double bits = std::uniform_real_distribution<double>(0, 20)(random_);
    left_ = static_cast<std::size_t>(std::exp2(bits));
    start_ = Clock::now() + std::chrono::milliseconds(random_() % 3);
  }
  std::mt19937_64 random_;
  bool bursty_;
  std::size_t left_ = SIZE_MAX;
  Clock::time_point start_ = Clock::now();
};

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void start_child(const std::vector<char*>& args, const ProgramIo& io, int in_fd,
                              int out_fd, int err_fd, const int (&pipes)[6]) {
  if (!io.input_path.empty()) in_fd = open(io.input_path.c_str(), O_RDONLY);
  if (!io.output_path.empty()) out_fd = open(io.output_path.c_str(), O_WRONLY);
  // A given descriptor wins over output_path.
  if (io.output_fd >= 0) out_fd = io.output_fd;
  if (in_fd < 0 || out_fd < 0) _exit(127);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  // The child must not keep its copy of the input pipe's write end, or its standard input would
  // never reach end of file.
  for (int fd : pipes) close(fd);
  if (io.slow_nonblocking_pipes) {
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  }
  if (io.close_input) close(0);
  if (io.close_output) close(1);
  for (auto [resource, bytes] :
       {std::pair{RLIMIT_AS, io.address_space_limit}, {RLIMIT_FSIZE, io.file_size_limit}}) {
    // A limit of 0 means none was asked for, and the inherited one stays.
    rlimit limit{bytes, bytes};
    if (bytes != 0 && setrlimit(resource, &limit) != 0) _exit(127);
  }
  for (const std::string& setting : io.environment) {
    std::size_t equals = setting.find('=');
    setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
  }
  // Returns only on failure, which the parent then sees as status 127.
  execv(args[0], args.data());
  _exit(127);
}

}  // namespace

bool running_under_wrapper() { return !wrapper_words().empty(); }

ProgramRun run_program(const std::vector<std::string>& argv, const ProgramIo& io) {
  std::vector<std::string> words = wrapper_words();
  words.insert(words.end(), argv.begin(), argv.end());
  // These pointers lead into the strings of words, which must not change from here until the fork.
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);

  // The child's peak RSS counts what it shares with us from fork to exec.
  malloc_trim(0);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  check(pipe(in_pipe) == 0 && pipe(out_pipe) == 0 && pipe(err_pipe) == 0, "pipe");
  const int pipes[6] = {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]};
  pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) start_child(args, io, in_pipe[0], out_pipe[1], err_pipe[1], pipes);
  // Were the write ends of the output pipes left open here, the reads below would never see end of
  // file and the loop would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The child may stop reading early (usage errors, failures); a broken pipe
  // on our side is expected then, not fatal.
  signal(SIGPIPE, SIG_IGN);
  ProgramRun run;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With nothing to send, closing the write end at once gives a child that reads the pipe an
  // immediate end of file.
  if (!io.input_path.empty() || io.input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // Never block on a full pipe while the child waits for us to read.
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  std::vector<char> buffer(1 << 20);
  const std::size_t step = io.slow_nonblocking_pipes ? 512 : buffer.size();
  InputBursts bursts(io.input_bursts_seed);
  // Ends when both outputs are closed, even if input is left over, since a child may finish
  // without reading it all.
  while (out_fd >= 0 || err_fd >= 0) {
    const int pause = bursts.pause_ms();
    // poll ignores a descriptor of -1, so during a pause the input is left out and the timeout
    // wakes the loop when the burst may start. Otherwise the wait has no limit.
    pollfd fds[3] = {
        {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {pause > 0 ? -1 : in_fd, POLLOUT, 0}};
    if (poll(fds, 3, pause > 0 ? pause : -1) < 0) {
      check(errno == EINTR, "poll");
      continue;
    }
    for (int k = 0; k < 2; ++k) {
      // A hang-up counts as readable: the read drains what is left, then returns 0, which closes
      // our end.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[k].fd, buffer.data(), step);
      if (got > 0) {
        (k == 0 ? run.out : run.err).append(buffer.data(), static_cast<std::size_t>(got));
      }
      bool enough = false;
      // Once enough lines are in, the text is cut just after the last one wanted and the pipe is
      // closed early, so the child meets a broken pipe if it writes on.
      if (k == 0 && io.output_lines != SIZE_MAX) {
        std::size_t cut = end_of_lines(run.out, io.output_lines);
        if (cut != std::string::npos) {
          run.out.resize(cut);
          enough = true;
        }
      }
      if (got <= 0 || enough) {
        close(fds[k].fd);
        (k == 0 ? out_fd : err_fd) = -1;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_fd, io.input.data() + written,
                          std::min({step, io.input.size() - written, bursts.left()}));
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put > 0) bursts.fed(static_cast<std::size_t>(put));
      // A full pipe or an interrupted write is tried again on a later round; another error, such
      // as a broken pipe, ends the input. Closing after the last byte is what tells the child its
      // input is over.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == io.input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (io.slow_nonblocking_pipes) usleep(200);
  }
  // Has to come before the wait: a child that closed its outputs but still reads its input would
  // otherwise never exit.
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  rusage usage{};
  check(wait4(pid, &status, 0, &usage) == pid, "wait4");
  // A child killed by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

ProgramRun run_with_input(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& input) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramIo io;
  io.input = input;
  return run_program(argv, io);
}

std::string mask_timestamps(const std::string& text) {
  // "dddd-dd-dd dd:dd:dd"; a plain scan, since outputs can be long.
  static constexpr char shape[] = "0000-00-00 00:00:00";
  constexpr std::size_t width = sizeof shape - 1;
  std::string masked;
  masked.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool stamp = pos + width <= text.size();
    for (std::size_t k = 0; stamp && k < width; ++k) {
      char c = text[pos + k];
      // A '0' in the shape takes any digit, other characters only themselves; ranges are not
      // checked, so month 99 passes.
      stamp = shape[k] == '0' ? c >= '0' && c <= '9' : c == shape[k];
    }
    if (stamp) {
      masked += "<time>";
      pos += width;
    } else {
      // Moves on by one character only, so a stamp right after a digit is still found:
      // "12024-01-01 00:00:00" becomes "1<time>".
      masked += text[pos++];
    }
  }
  return masked;
}
