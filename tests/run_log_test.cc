/*
 * Pins the log's text: the timestamp's shape, the blanks around labels and the way numbers are
 * printed.
 */
#include "utils/run_log.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(RunLog, TimestampsAreZeroPadded) {
  EXPECT_TRUE(std::regex_match(
      currentTimetoStr(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
}

TEST(RunLog, LinesKeepTheirBlanksAndFormatValues) {
  testing::internal::CaptureStderr();
  log_line(" start... ");
  log_line(" items num: ", std::uint64_t{18446744073709551615ULL});
  log_line(" total keys: ", std::int32_t{-5});
  log_value(" alpha ", 0.1f);
  // Floats come out with six significant digits: 0.123456789 prints as 0.123457.
  log_value(" threshold ", 0.123456789f);
  log_value(" big ", 1e6f);
  std::string err = testing::internal::GetCapturedStderr();
  // The clock differs on each run, so stamps become T; log_value lines are expected without one.
  std::string masked = std::regex_replace(
      err, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"), "T");
  EXPECT_EQ(masked,
            "T start... \nT items num: 18446744073709551615\nT total keys: -5\n"
            " alpha 0.1\n threshold 0.123457\n big 1e+06\n");
}

}  // namespace
