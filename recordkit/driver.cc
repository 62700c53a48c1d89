/*
 * Parses the command line, runs the one command it names from descriptor 0 to descriptor 1, and
 * turns usage and tool errors into exit statuses. Parsing has its own try block, so a usage error
 * is reported before any command runs.
 */
#include "recordkit/driver.h"

#include <string>
#include <vector>

#include "recordkit/names.h"
#include "recordkit/options.h"
#include "recordkit/records.h"
#include "recordkit/tool_error.h"
#include "utils/io/write_all.h"
#include "utils/run_log.h"

int run_recordkit(int argc, char** argv) {
  Command command;
  try {
    // With argc 0 the range is empty instead of starting past its end.
    command = parse_command(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const UsageError& error) {
    write_stderr(std::string("recordkit: ") + error.what() + "\n" + kUsage);
    return 2;
  }
  try {
    switch (command.kind) {
      case CommandKind::help:
        write_all(1, kUsage);
        break;
      case CommandKind::records:
        write_records(command.records, 0, 1);
        break;
      case CommandKind::names:
        write_named_lists(command.names, 0, 1);
        break;
    }
  } catch (const ToolError& error) {
    write_stderr(std::string(error.what()) + "\n");
    return 1;
  }
  return 0;
}
