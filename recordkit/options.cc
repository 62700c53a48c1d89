/*
 * Turns the words after the program name into a filled-in Command or a UsageError. The first word
 * fixes the command's kind, and that kind decides which option letters and long options are
 * accepted afterwards. Options are read until the first word that is not one, and exactly one word
 * must then remain as the dictionary path. Columns are checked after the loop, because -H may
 * follow the -u, -i or -s whose name it permits.
 */
#include "recordkit/options.h"

#include <charconv>
#include <string_view>

const char* const kUsage =
    "usage: recordkit records [-t] [-H] [-u COLUMN] [-i COLUMN] [-s COLUMN]\n"
    "                         [-S SIZE] [-T DIR] [--progress]\n"
    "                         DICTIONARY < log > records\n"
    "       recordkit names [-t] [-H] [--top N] DICTIONARY < lists > named\n";

namespace {

// True for an empty string as well, so check_columns rejects empty columns before it asks.
bool all_digits(const std::string& column) {
  return column.find_first_not_of("0123456789") == std::string::npos;
}

// Where an option's value goes, or nullptr for a flag.
std::string* value_slot(Command& command, char option) {
  // With names, -u, -i and -s thus fall through to set_flag, which refuses them as unknown.
  if (command.kind == CommandKind::names) return nullptr;
  RecordsOptions& records = command.records;
  switch (option) {
    case 'u':
      return &records.user_column;
    case 'i':
      return &records.item_column;
    case 's':
      return &records.score_column;
    default:
      return nullptr;
  }
}

// Takes the letters that need no value, and is where an unknown letter ends up: "-x" throws here.
void set_flag(Command& command, char option) {
  bool tsv = option == 't';
  if (!tsv && option != 'H') throw UsageError(std::string("unknown option -") + option);
  if (command.kind == CommandKind::records) {
    if (tsv) command.records.syntax = FieldSyntax::tsv;
    if (!tsv) command.records.header = true;
  } else {
    if (tsv) command.names.tsv = true;
    if (!tsv) command.names.header = true;
  }
}

bool is_sort_option(const Command& command, char option) {
  return command.kind == CommandKind::records && (option == 'S' || option == 'T');
}

void check_columns(const RecordsOptions& options) {
  for (const std::string* column :
       {&options.user_column, &options.item_column, &options.score_column}) {
    if (column->empty()) throw UsageError("a column is empty");
    // "0" and "000" are refused, while "01" passes as column 1.
    if (all_digits(*column) && column->find_first_not_of('0') == std::string::npos) {
      throw UsageError("columns count from 1");
    }
    if (!options.header && !all_digits(*column)) {
      throw UsageError("column " + *column + " is not a number; column names need -H");
    }
  }
}

// The number of --top: a whole number from 1.
std::uint64_t parse_top(const std::string& value) {
  std::uint64_t top = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), top);
  // from_chars stops at the first character it cannot use: "20x" yields 20 with `end` at the x, so
  // only the comparison with the end rejects it. A number beyond 64 bits sets `error`.
  if (value.empty() || value[0] < '0' || value[0] > '9' || error != std::errc() ||
      end != value.data() + value.size() || top == 0) {
    throw UsageError("--top needs a whole number from 1, not \"" + value + "\"");
  }
  return top;
}

// A long option at words[k]; moves k past its value when it takes one.
void parse_long_option(Command& command, const std::vector<std::string>& words, std::size_t& k) {
  const std::string& word = words[k];
  const std::size_t equals = word.find('=');
  // Without an equals sign substr gets npos and returns the whole word.
  const std::string name = word.substr(0, equals);
  if (command.kind == CommandKind::records && name == "--progress" && equals == std::string::npos) {
    command.records.progress = true;
    return;
  }
  if (command.kind != CommandKind::names || name != "--top") {
    throw UsageError("unknown option " + name);
  }
  if (equals != std::string::npos) {
    command.names.top = parse_top(word.substr(equals + 1));
  } else if (++k < words.size()) {
    // k stays on the value; the loop in parse_command then steps past it.
    command.names.top = parse_top(words[k]);
  } else {
    throw UsageError("option --top needs a value");
  }
}

}  // namespace

Command parse_command(const std::vector<std::string>& words) {
  Command command;
  if (words.empty()) throw UsageError("no command");
  const std::string& name = words[0];
  // The kind is still help here, and the words after it are not looked at. After a command name,
  // -h is an unknown option.
  if (name == "-h" || name == "--help") return command;
  if (name == "records") {
    command.kind = CommandKind::records;
  } else if (name == "names") {
    command.kind = CommandKind::names;
  } else {
    throw UsageError("unknown command " + name);
  }
  std::vector<std::string> operands;
  std::size_t k = 1;
  for (; k < words.size(); ++k) {
    const std::string& word = words[k];
    if (word == "--") {
      ++k;
      break;
    }
    // A lone "-" counts as an operand.
    if (word.size() < 2 || word[0] != '-') break;
    if (word[1] == '-') {
      parse_long_option(command, words, k);
      continue;
    }
    // Letters may share a word: "-tHu2" sets both flags, then -u takes the remaining "2" as its
    // value.
    for (std::size_t pos = 1; pos < word.size(); ++pos) {
      char option = word[pos];
      std::string* slot = value_slot(command, option);
      bool sort_option = is_sort_option(command, option);
      if (slot == nullptr && !sort_option) {
        set_flag(command, option);
        continue;
      }
      std::string value;
      if (pos + 1 < word.size()) {
        value = word.substr(pos + 1);
      } else if (++k < words.size()) {
        // The next word is taken even when it starts with a dash.
        value = words[k];
      } else {
        throw UsageError(std::string("option -") + option + " needs a value");
      }
      if (slot != nullptr) {
        *slot = value;
      } else {
        // Option and value go in as two words, so "-S1G" becomes "-S", "1G". Repeats pile up here,
        // whereas a repeated column option overwrites the earlier one.
        command.records.sort_options.insert(command.records.sort_options.end(),
                                            {std::string("-") + option, value});
      }
      break;
    }
  }
  operands.assign(words.begin() + static_cast<std::ptrdiff_t>(std::min(k, words.size())),
                  words.end());
  // An option after the dictionary counts as an operand too, so "records dict -t" fails here.
  if (operands.size() != 1) throw UsageError("one DICTIONARY is needed");
  if (command.kind == CommandKind::records) {
    check_columns(command.records);
    command.records.dictionary_path = operands[0];
  } else {
    command.names.dictionary_path = operands[0];
  }
  return command;
}
