// The thread-starting helpers under a real process limit: each case runs in
// a child process whose user may hold only a few tasks, so that starting a
// thread really fails, and reports what the helper did.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "utils/concurrency/ordered_chunks.h"
#include "utils/concurrency/threads.h"
#include "utils/concurrency/workers.h"
#include "utils/records/decoded_records.h"

namespace {

constexpr int kWanted = 8;

// What `body` returns when run in a child process that, with its threads,
// may hold at most `tasks` tasks; "skip: ..." when no such child can be made.
// As root the child turns into a user of its own, so that only its own
// tasks count; otherwise the limit counts every task of the user, and only
// a limit of one task (no thread at all) is sure.
std::string run_with_task_limit(rlim_t tasks, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "skip: no pipe";
  const pid_t child = fork();
  if (child < 0) return "skip: no fork";
  if (child == 0) {
    close(fds[0]);
    std::string report;
    const rlimit limit{tasks, tasks};
    const uid_t lone_user = 2000000000u + static_cast<uid_t>(getpid() % 100000);
    if (getuid() == 0 && setresuid(lone_user, lone_user, lone_user) != 0) {
      report = "skip: cannot change user";
    } else if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
      report = "skip: cannot set the limit";
    } else {
      report = body();
    }
    [[maybe_unused]] ssize_t put = write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died: " + report;
  return report;
}

// The thread count run_on_threads settled on, then per call index the
// number of calls that had it and saw that count.
std::string run_on_threads_report() {
  std::vector<std::atomic<int>> calls(kWanted);
  std::atomic<int> seen{0};
  const int threads = run_on_threads(kWanted, [&](int t, int count) {
    seen = count;
    ++calls[static_cast<std::size_t>(t)];
  });
  std::string report = std::to_string(threads) + " ";
  for (int t = 0; t < threads; ++t) report += std::to_string(calls[static_cast<std::size_t>(t)]);
  if (seen != threads) report += " saw " + std::to_string(seen);
  return report;
}

// How often run_in_shares handed each of 1000 indices to the work: "ok"
// when once each.
std::string run_in_shares_report() {
  std::vector<std::atomic<int>> visits(1000);
  run_in_shares(visits.size(), kWanted, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) ++visits[k];
  });
  for (const auto& v : visits) {
    if (v != 1) return "an index was visited " + std::to_string(v) + " times";
  }
  return "ok";
}

// The chunks run_ordered_chunks committed, in commit order: "ok" when all
// of 100, in ascending order.
std::string run_ordered_chunks_report() {
  std::vector<std::size_t> committed;
  run_ordered_chunks<std::size_t>(
      100, kWanted, 4, [] { return [](std::size_t chunk) { return chunk + 1; }; },
      [&](std::size_t done) { committed.push_back(done - 1); });
  for (std::size_t k = 0; k < committed.size(); ++k) {
    if (committed[k] != k) return "chunk " + std::to_string(committed[k]) + " out of order";
  }
  return committed.size() == 100 ? "ok" : std::to_string(committed.size()) + " chunks";
}

// The records that reading ahead (a reader thread and four decoders, as
// many as can be started) hands over from 3000 lines "\"k\":k.5": "ok"
// when every one comes, in order.
std::string reading_ahead_report() {
  const int fd = memfd_create("records", 0);
  if (fd < 0) return "no memory file";
  std::string text;
  for (int k = 0; k < 3000; ++k) {
    const std::string number = std::to_string(k);
    text.append("\"").append(number).append("\":").append(number).append(".5\n");
  }
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    return "cannot write the records";
  }
  BatchLimits limits;
  limits.lines = 7;
  limits.decoders = 4;
  std::size_t next = 0;
  std::string report = "ok";
  for_each_decoded_record_ahead(fd, limits, [&](const std::vector<ItemScore>& decoded) {
    if (decoded.size() != 1 || decoded[0].item != next ||
        decoded[0].score != static_cast<float>(next) + 0.5f) {
      report = "record " + std::to_string(next) + " is wrong";
    }
    ++next;
  });
  close(fd);
  return next == 3000 ? report : std::to_string(next) + " records";
}

void expect_report(rlim_t tasks, const std::function<std::string()>& body,
                   const std::string& expected) {
  const std::string report = run_with_task_limit(tasks, body);
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, expected) << "with " << tasks << " tasks";
}

TEST(ThreadLimit, RunOnThreadsGoesOnAloneWhenNoThreadStarts) {
  expect_report(1, run_on_threads_report, "1 1");
}

TEST(ThreadLimit, RunOnThreadsGoesOnWithTheThreadsItGot) {
  if (getuid() != 0) GTEST_SKIP() << "needs a user of its own (root)";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own threads count against the limit";
#endif
  // The child and two threads.
  expect_report(3, run_on_threads_report, "3 111");
}

TEST(ThreadLimit, SharesChunksAndRecordsAreAllDoneWithFewerThreads) {
  const std::vector<rlim_t> limits =
      getuid() == 0 ? std::vector<rlim_t>{1, 2, 3} : std::vector<rlim_t>{1};
  for (rlim_t tasks : limits) {
    expect_report(tasks, run_in_shares_report, "ok");
    expect_report(tasks, run_ordered_chunks_report, "ok");
    expect_report(tasks, reading_ahead_report, "ok");
  }
}

}  // namespace
