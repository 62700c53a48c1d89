// recordkit's command line.
#ifndef RECORDKIT_OPTIONS_H_
#define RECORDKIT_OPTIONS_H_

#include <stdexcept>
#include <string>
#include <vector>

#include "recordkit/names.h"
#include "recordkit/records.h"

enum class CommandKind { help, records, names };

struct Command {
  CommandKind kind = CommandKind::help;
  RecordsOptions records;
  NamesOptions names;
};

// A command line that asks for nothing recordkit does; the message says
// what is wrong ("unknown option -x").
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The usage text, ending in a newline.
extern const char* const kUsage;

// Parses the words after the program name. Options come before the one
// operand (a lone "--" ends them); a value may be attached ("-u2",
// "--top=20") or be the next word ("-u 2", "--top 20"). Throws UsageError.
Command parse_command(const std::vector<std::string>& words);

#endif  // RECORDKIT_OPTIONS_H_
