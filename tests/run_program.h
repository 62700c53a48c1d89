// Runs a built program as a user would and collects what it printed.
#ifndef TESTS_RUN_PROGRAM_H_
#define TESTS_RUN_PROGRAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;        // exit status, or 128 + signal number
  long peak_rss_kib = 0;  // the child's peak resident set, from wait4
};

struct ProgramIo {
  std::string input;        // fed to standard input unless input_path is set
  std::string input_path;   // opened as standard input when not empty
  std::string output_path;  // standard output goes here when not empty
  // When not -1, a descriptor of ours that the child gets as its standard
  // output: the two share its offset and flags.
  int output_fd = -1;
  bool close_input = false;   // the child starts with standard input closed
  bool close_output = false;  // the child starts with standard output closed
  // Like `| head -n`: after this many whole lines the reading end of
  // standard output is closed and `out` keeps just those lines.
  std::size_t output_lines = SIZE_MAX;
  std::uint64_t address_space_limit = 0;  // RLIMIT_AS of the child, bytes; 0: none
  std::uint64_t file_size_limit = 0;      // RLIMIT_FSIZE of the child, bytes; 0: none
  // The child's ends of the pipes made non-blocking, and its input fed and
  // its output drained a little at a time, so that its reads and writes
  // meet empty and full pipes.
  bool slow_nonblocking_pipes = false;
  // When not 0, the seed of the bursts the input is fed in: sizes from 1
  // byte to 1 MiB (evenly spread over their logarithm), each after a pause
  // of 0 to 2 ms, so that the program's reads meet pieces of every size.
  std::uint64_t input_bursts_seed = 0;
  // NAME=VALUE settings added to the child's environment.
  std::vector<std::string> environment;
};

// Runs `argv` (argv[0] is the binary's path) with `io`, waits for it. When
// the environment names a wrapper (ITEMSIM_TEST_WRAPPER, words separated by
// blanks, e.g. a memory checker), the binary runs under it.
ProgramRun run_program(const std::vector<std::string>& argv, const ProgramIo& io);

// Shorthand: the binary with `args`, `input` on standard input.
ProgramRun run_with_input(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& input);

// True when programs run under a wrapper, whose own memory use and limits
// make RSS and address-space checks meaningless.
bool running_under_wrapper();

// True in a build with AddressSanitizer, whose runtime reserves far more
// address space than small limits allow.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Replaces every "YYYY-MM-DD hh:mm:ss" timestamp by "<time>".
std::string mask_timestamps(const std::string& text);

#endif  // TESTS_RUN_PROGRAM_H_
