// The external sort that groups a log's rows by user in bounded memory.
#ifndef RECORDKIT_SORT_PROCESS_H_
#define RECORDKIT_SORT_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// A running `sort -s -t TAB -k1,1` under LC_ALL=C: lines written to `input`
// come back from `output` grouped by their first tab-separated field, in
// byte order of that field, lines with equal fields in the order written.
// A sort still running when this is destroyed (a failed run) is ended.
struct SortProcess {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  SortProcess() = default;
  SortProcess(const SortProcess&) = delete;
  SortProcess& operator=(const SortProcess&) = delete;
  ~SortProcess();
};

// Starts `sort` from PATH with `options` (e.g. "-S", "1G", "-T", "/tmp")
// after its own; it shares our standard error. Throws ToolError when it
// cannot be started.
void start_sort(SortProcess& sort, const std::vector<std::string>& options);

// Writes `text` to the sort's input. When the sort has stopped reading,
// throws the ToolError of finish_sort rather than a broken pipe: the sort
// has said why on standard error.
void feed_sort(SortProcess& sort, std::string_view text);

// Closes `input`: the sort then has all its lines.
void close_sort_input(SortProcess& sort);

// Closes what is left open and waits for the sort; throws ToolError
// ("sort failed: exit status 2") unless it exited with status 0.
void finish_sort(SortProcess& sort);

#endif  // RECORDKIT_SORT_PROCESS_H_
