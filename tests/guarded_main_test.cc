/*
 * Runs one body through run_guarded for each row of a table and compares the exit status and the
 * captured standard error with the row's. The body takes main's parameters, which carry no case,
 * so a variable of the file tells it what to throw and must be set before each call.
 */
#include "utils/guarded_main.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "utils/io/io_error.h"
#include "utils/limit_error.h"

namespace {

// The failure that `body` throws.
enum class Failure { kNone, kIo, kLimit, kMemory, kThread, kLength, kNotAnException };

Failure failure = Failure::kNone;

// Returns 7 when nothing is thrown, so that a status passed through differs from the 1 of a
// failure and from the 0 after the switch.
int fail_as_told(int, char**) {
  switch (failure) {
    case Failure::kNone:
      return 7;
    case Failure::kIo:
      throw IoError("write error: No space left on device");
    case Failure::kLimit:
      throw LimitError("more than 2^31 - 1 users");
    case Failure::kMemory:
      throw std::bad_alloc();
    case Failure::kThread:
      // What std::thread throws when no thread can be had.
      throw std::system_error(EAGAIN, std::generic_category(), "thread");
    case Failure::kLength:
      throw std::length_error("vector::reserve");
    case Failure::kNotAnException:
      // An int has no std::exception base, so a handler for that type misses it and only a
      // catch-all takes it.
      throw 42;
  }
  return 0;
}

TEST(RunGuarded, TurnsEveryFailureIntoOneLineAndStatusOne) {
  const struct {
    Failure failure;
    int status;
    std::string stderr_text;
  } cases[] = {
      {Failure::kNone, 7, ""},
      {Failure::kIo, 1, "write error: No space left on device\n"},
      {Failure::kLimit, 1, "more than 2^31 - 1 users\n"},
      {Failure::kMemory, 1, "out of memory\n"},
      {Failure::kThread, 1, "thread: Resource temporarily unavailable\n"},
      {Failure::kLength, 1, "vector::reserve\n"},
      {Failure::kNotAnException, 1, "unknown failure\n"},
  };
  char name[] = "program";
  char* argv[] = {name, nullptr};
  for (const auto& c : cases) {
    failure = c.failure;
    testing::internal::CaptureStderr();
    const int status = run_guarded(fail_as_told, 1, argv);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(status, c.status) << c.stderr_text;
  }
}

}  // namespace
