// Faults in the middle of a run: SIGTERM and SIGINT while the programs
// write a large output (they end by the signal, soon, and leave only whole
// lines, the start of a full run's), and input that comes slowly in pieces
// of every size (the same run as from a file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_program.h"

namespace {

const std::string pairweave = PAIRWEAVE_BIN;
const std::string cotally = COTALLY_BIN;

// Far beyond any honest run: only a hung program reaches it.
constexpr auto kWatchdog = std::chrono::seconds(60);

std::string temp_path() {
  std::string path = std::filesystem::temp_directory_path() / "itemsim-signal-XXXXXX";
  int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A file removed when the tests end.
struct TempFile {
  std::string path = temp_path();
  ~TempFile() { std::remove(path.c_str()); }
};

// 30000 users holding 25 of 8000 items each: every item has hundreds of
// neighbours, so both programs write tens of MB in a fraction of a second.
const std::string& input_path() {
  static const TempFile file = [] {
    std::string text;
    std::uint64_t state = 2026;
    auto next = [&state] {
      state = state * 6364136223846793005u + 1442695040888963407u;
      return state >> 33;
    };
    for (int user = 0; user < 30000; ++user) {
      text += '{';
      for (int k = 0; k < 25; ++k) {
        text.append(k ? ",\"" : "\"").append(std::to_string(next() % 8000)).append("\":0.");
        text += static_cast<char>('1' + next() % 9);
      }
      text += "}\n";
    }
    TempFile made;
    std::ofstream(made.path, std::ios::binary) << text;
    return made;
  }();
  return file.path;
}

struct Program {
  std::string binary;
  std::vector<std::string> args;
};

const Program kPairweave{pairweave, {"1", "0", "0"}};
const Program kCotally{cotally, {"0", "0", "0"}};

// A started program: its standard output to `out_fd` when that is not -1,
// else to `out_path`, or to a pipe whose reading end is `out` when
// `out_path` is empty; standard error to a file.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string err_path = temp_path();
};

Child start(const Program& program, int threads, const std::string& out_path, int out_fd = -1) {
  Child child;
  int ends[2] = {-1, -1};
  if (out_fd < 0 && out_path.empty() && pipe(ends) != 0) return child;
  std::vector<std::string> words{program.binary};
  words.insert(words.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string threads_setting = std::to_string(threads);
  // Made here, so that the file is removed when the tests end.
  const std::string& input = input_path();
  child.pid = fork();
  if (child.pid == 0) {
    int in = open(input.c_str(), O_RDONLY);
    int out = out_fd >= 0        ? out_fd
              : out_path.empty() ? ends[1]
                                 : open(out_path.c_str(), O_WRONLY | O_TRUNC);
    int err = open(child.err_path.c_str(), O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (ends[0] >= 0) close(ends[0]);
    setenv("OMP_NUM_THREADS", threads_setting.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (ends[1] >= 0) close(ends[1]);
  child.out = ends[0];
  return child;
}

// The child's wait status, or -1 when it outlived `deadline` (it is then
// killed).
int wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Appends what `fd` gives to `out` until its end; false past `deadline`.
bool read_to_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10) > 0) {
      ssize_t got = read(fd, buffer.data(), buffer.size());
      if (got <= 0) return true;
      out.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
  }
}

// Waits for the first output bytes: in the file at `path` (past the
// `before` bytes it held), or on the pipe `fd` (appending them to `out`).
// False past `deadline`.
bool wait_for_output(const std::string& path, int fd, std::size_t before, std::string& out,
                     std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (fd >= 0) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 10) <= 0) continue;
      char buffer[4096];
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
      return got > 0;
    }
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && static_cast<std::size_t>(status.st_size) > before) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

ProgramRun full_run(const Program& program) {
  ProgramIo io;
  io.input_path = input_path();
  std::vector<std::string> argv{program.binary};
  argv.insert(argv.end(), program.args.begin(), program.args.end());
  return run_program(argv, io);
}

// What is wrong with `part` as the start of `full`: "" when it is whole
// lines of it.
std::string prefix_fault(const std::string& part, const std::string& full) {
  if (!part.empty() && part.back() != '\n') return "a part of a line at the end";
  if (full.compare(0, part.size(), part) != 0) return "not the start of a full run's";
  return "";
}

// Where a stopped run writes: a pipe; a new file; a file after text
// written before the program (`{ echo ...; program; } > file`), whose
// offset the program shares with us; the same file appending (`>>`).
enum class Output { kPipe, kFile, kAfterText, kAppending };

constexpr char kTextBefore[] = "written before the run\n";

// Whether a run stopped by `signal` while writing went as it should; ""
// when it did, "late" when the program had finished before the signal.
std::string stop_while_writing(const Program& program, int threads, int signal, Output output,
                               const ProgramRun& full) {
  const bool to_pipe = output == Output::kPipe;
  const std::string out_path = to_pipe ? "" : temp_path();
  int shared_fd = -1;
  if (output == Output::kAfterText || output == Output::kAppending) {
    std::ofstream(out_path, std::ios::binary) << kTextBefore;
    shared_fd =
        open(out_path.c_str(), output == Output::kAppending ? O_WRONLY | O_APPEND : O_WRONLY);
    if (shared_fd < 0) return "cannot open the output";
    lseek(shared_fd, 0, SEEK_END);
  }
  Child child = start(program, threads, out_path, shared_fd);
  if (child.pid < 0) return "cannot start";
  const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
  std::string out;
  std::string fault;
  const std::size_t before = shared_fd >= 0 ? std::strlen(kTextBefore) : 0;
  if (!wait_for_output(out_path, child.out, before, out, deadline)) fault = "no output came";
  kill(child.pid, signal);
  if (to_pipe && fault.empty() && !read_to_end(child.out, out, deadline)) fault = "hung";
  const int status = wait_until(child.pid, deadline);
  if (!to_pipe) out = file_text(out_path);
  // The offset we share is where writing in order leaves it: at the end.
  if (shared_fd >= 0 && lseek(shared_fd, 0, SEEK_CUR) != static_cast<off_t>(out.size())) {
    fault = "the offset left at " + std::to_string(lseek(shared_fd, 0, SEEK_CUR)) + " of " +
            std::to_string(out.size());
  }
  if (shared_fd >= 0) close(shared_fd);
  if (before > 0 && fault.empty()) {
    if (out.compare(0, before, kTextBefore) != 0) fault = "the text before lost";
    out.erase(0, before);
  }
  const std::string err = mask_timestamps(file_text(child.err_path));
  if (child.out >= 0) close(child.out);
  std::remove(child.err_path.c_str());
  if (!out_path.empty()) std::remove(out_path.c_str());
  if (!fault.empty()) return fault;
  if (status == -1) return "hung";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && out == full.out) return "late";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != signal) {
    return "status " + std::to_string(status) + ", standard error ending " +
           err.substr(err.size() - std::min<std::size_t>(err.size(), 200));
  }
  if (std::string what = prefix_fault(out, full.out); !what.empty()) return "output: " + what;
  if (std::string what = prefix_fault(err, mask_timestamps(full.err)); !what.empty()) {
    return "standard error: " + what;
  }
  return "";
}

TEST(StoppingSignal, EndsTheRunWithWholeLinesOfOutput) {
  const struct {
    const Program& program;
    int threads;
    int signal;
    Output output;
  } cases[] = {
      {kPairweave, 1, SIGTERM, Output::kFile},
      {kPairweave, 4, SIGINT, Output::kFile},
      {kPairweave, 1, SIGINT, Output::kPipe},
      {kPairweave, 4, SIGTERM, Output::kPipe},
      {kCotally, 1, SIGINT, Output::kFile},
      {kCotally, 4, SIGTERM, Output::kFile},
      {kCotally, 1, SIGTERM, Output::kPipe},
      {kCotally, 4, SIGINT, Output::kPipe},
      // Many threads writing a file side by side; the file shared at an
      // offset, or appended to.
      {kPairweave, 8, SIGHUP, Output::kAfterText},
      {kCotally, 8, SIGTERM, Output::kAfterText},
      {kCotally, 8, SIGINT, Output::kFile},
      {kCotally, 4, SIGTERM, Output::kAppending},
  };
  const ProgramRun full[] = {full_run(kPairweave), full_run(kCotally)};
  for (const ProgramRun& run : full) {
    ASSERT_EQ(run.status, 0);
    ASSERT_GT(run.out.size(), 10u << 20);
  }
  for (const auto& c : cases) {
    const ProgramRun& want = full[&c.program == &kPairweave ? 0 : 1];
    // The signal may come after a run to a file has ended; it rarely does,
    // the output being large.
    std::string fault = "late";
    for (int attempt = 0; attempt < 3 && fault == "late"; ++attempt) {
      fault = stop_while_writing(c.program, c.threads, c.signal, c.output, want);
    }
    EXPECT_EQ(fault, "") << c.program.binary << " on " << c.threads << " threads, signal "
                         << c.signal << ", output " << static_cast<int>(c.output);
  }
}

// A write to a pipe nobody reads holds the first signal back; a second one
// ends the run at once.
TEST(StoppingSignal, ASecondSignalEndsAHeldRun) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs a handler only when its thread calls into the runtime, "
                  "never in a blocked write";
#endif
  for (const Program& program : {kPairweave, kCotally}) {
    Child child = start(program, 2, "");
    ASSERT_GE(child.pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + kWatchdog;
    // A pipe of one page, full: the first write, of many lines on two
    // threads, is held.
    const int size = fcntl(child.out, F_SETPIPE_SZ, 4096);
    ASSERT_GT(size, 0);
    int queued = 0;
    while ((ioctl(child.out, FIONREAD, &queued) != 0 || queued < size) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(child.pid, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    if (waitpid(child.pid, &status, WNOHANG) != 0) {
      ADD_FAILURE() << program.binary << " ended with its write held, status " << status;
      continue;
    }
    kill(child.pid, SIGINT);
    status = wait_until(child.pid, deadline);
    close(child.out);
    std::remove(child.err_path.c_str());
    ASSERT_NE(status, -1) << program.binary << " hung";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << program.binary << status;
  }
}

// Records whose lines and tokens the bursts cut anywhere: CRLF and blank
// lines, repeated items, and a line of 2 MB that takes many bursts (its
// scores below the thresholds but every 1000th, to keep its pairs few).
std::string varied_records() {
  std::string text;
  std::uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 33;
  };
  for (int user = 0; user < 40000; ++user) {
    if (user % 97 == 0) text += "\n";
    const int length = user == 20000 ? 200000 : 2 + static_cast<int>(next() % 12);
    text += '{';
    for (int k = 0; k < length; ++k) {
      text.append(k ? ",\"" : "\"").append(std::to_string(next() % 3000)).append("\":0.");
      text.append(length > 1000 && k % 1000 != 0 ? "0" : "").append(std::to_string(next() % 1000));
    }
    text += user % 5 == 0 ? "}\r\n" : "}\n";
  }
  return text;
}

TEST(SlowInput, BurstsGiveWhatAFileGives) {
  const TempFile file;
  const std::string input = varied_records();
  std::ofstream(file.path, std::ios::binary) << input;
  std::uint64_t seed = 1;
  for (const Program& program : {kPairweave, kCotally}) {
    std::vector<std::string> argv{program.binary, "0.5", "0.2", "0"};
    for (int threads : {1, 4}) {
      ProgramIo io;
      io.environment.push_back("OMP_NUM_THREADS=" + std::to_string(threads));
      io.input_path = file.path;
      const ProgramRun from_file = run_program(argv, io);
      io.input_path.clear();
      io.input = input;
      io.input_bursts_seed = seed++;
      const ProgramRun from_bursts = run_program(argv, io);
      const std::string what = program.binary + " on " + std::to_string(threads) + " threads";
      EXPECT_EQ(from_file.status, 0) << what;
      EXPECT_NE(from_file.out, "") << what;
      EXPECT_EQ(from_bursts.status, 0) << what;
      EXPECT_EQ(from_bursts.out, from_file.out) << what;
      EXPECT_EQ(mask_timestamps(from_bursts.err), mask_timestamps(from_file.err)) << what;
    }
  }
}

}  // namespace
