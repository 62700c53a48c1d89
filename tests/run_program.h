// Runs a built program as a user would and collects what it printed.
#ifndef TESTS_RUN_PROGRAM_H_
#define TESTS_RUN_PROGRAM_H_

#include <string>
#include <vector>

struct ProgramRun {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct ProgramIo {
  std::string input;        // fed to standard input unless input_path is set
  std::string input_path;   // opened as standard input when not empty
  std::string output_path;  // standard output goes here when not empty
};

// Runs `argv` (argv[0] is the binary's path) with `io`, waits for it.
ProgramRun run_program(const std::vector<std::string>& argv, const ProgramIo& io);

// Shorthand: the binary with `args`, `input` on standard input.
ProgramRun run_with_input(const std::string& binary, const std::vector<std::string>& args,
                          const std::string& input);

// Replaces every "YYYY-MM-DD hh:mm:ss" timestamp by "<time>".
std::string mask_timestamps(const std::string& text);

#endif  // TESTS_RUN_PROGRAM_H_
