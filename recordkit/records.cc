#include "recordkit/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "recordkit/dictionary.h"
#include "recordkit/name_text.h"
#include "recordkit/progress_counter.h"
#include "recordkit/score_text.h"
#include "recordkit/sort_process.h"
#include "recordkit/tool_error.h"
#include "utils/io/decompressed_input.h"
#include "utils/io/io_error.h"
#include "utils/io/line_reader.h"
#include "utils/io/write_all.h"

namespace {

constexpr std::size_t kFlushSize = 1 << 20;

struct Columns {
  std::size_t user, item, score;  // from 0
  std::size_t fields;             // every row has this many
};

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A short, one-line picture of `text` for an error message.
std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t kMost = 40;
  std::string excerpt = "\"";
  append_escaped(excerpt, text.substr(0, kMost));
  excerpt += text.size() > kMost ? "...\"" : "\"";
  return excerpt;
}

std::size_t resolve_column(const std::string& column, const Row& first, bool header) {
  if (all_digits(column)) {
    std::size_t number = 0;
    bool read =
        std::from_chars(column.data(), column.data() + column.size(), number).ec == std::errc();
    if (!read || number > first.count) {
      throw ToolError(line_message(first.line, "no column " + column + ": the row has " +
                                                   std::to_string(first.count) + " fields"));
    }
    return number - 1;
  }
  auto begin = first.fields.begin();
  auto found = std::find(begin, begin + static_cast<std::ptrdiff_t>(first.count), column);
  if (!header || found == begin + static_cast<std::ptrdiff_t>(first.count)) {
    throw ToolError(line_message(first.line, "no column named " + quoted_excerpt(column)));
  }
  return static_cast<std::size_t>(found - begin);
}

Columns resolve_columns(const RecordsOptions& options, const Row& first) {
  return {resolve_column(options.user_column, first, options.header),
          resolve_column(options.item_column, first, options.header),
          resolve_column(options.score_column, first, options.header), first.count};
}

// The dictionary's write errors name it, so that "No space left on device"
// says which of the two outputs could not be written.
void write_dictionary(int fd, const std::string& path, std::string& text) {
  try {
    write_all(fd, text);
  } catch (const IoError& error) {
    std::string what = error.what();
    throw IoError("write error: " + path + what.substr(what.find(':')));
  }
  text.clear();
}

// The two outputs of the pass over the log, gathered in buffers that are
// handed on once they hold kFlushSize bytes.
struct RowOutputs {
  SortProcess& sort;
  int dictionary_fd;
  const std::string& dictionary_path;
  std::string sort_lines, dictionary;
};

void flush_sort_lines(RowOutputs& outputs) {
  feed_sort(outputs.sort, outputs.sort_lines);
  outputs.sort_lines.clear();
}

void flush_dictionary(RowOutputs& outputs) {
  write_dictionary(outputs.dictionary_fd, outputs.dictionary_path, outputs.dictionary);
}

// Appends `text`, escaped when asked, to `buffer` a part at a time, calling
// `flush` whenever `buffer` is full: a long field is never copied whole.
template <typename Flush>
void append_in_parts(std::string& buffer, std::string_view text, bool escaped, Flush flush) {
  while (!text.empty()) {
    std::string_view part = text.substr(0, kFlushSize);
    text.remove_prefix(part.size());
    if (escaped) {
      append_escaped(buffer, part);
    } else {
      buffer += part;
    }
    if (buffer.size() >= kFlushSize) flush();
  }
}

// Appends the sort line of one row, escaped user, tab, item id, tab,
// score, and a new item's dictionary line. Only a row found whole and
// sound is written: a sort fed part of a line is ended with the run.
void append_row(RowOutputs& outputs, const Row& row, const Columns& columns,
                ItemNumbering& numbering) {
  if (row.count != columns.fields) {
    throw ToolError(line_message(row.line, std::to_string(row.count) + " fields, expected " +
                                               std::to_string(columns.fields)));
  }
  const std::string& score_field = row.fields[columns.score];
  std::string_view score = decimal_score(score_field);
  if (score.empty()) {
    throw ToolError(
        line_message(row.line, "score " + quoted_excerpt(score_field) + " is not a number"));
  }
  const std::string& name = row.fields[columns.item];
  bool added = false;
  const std::string item = std::to_string(number_item(numbering, name, added));
  if (added) {
    outputs.dictionary += item;
    outputs.dictionary += '\t';
    append_in_parts(outputs.dictionary, name, true, [&] { flush_dictionary(outputs); });
    outputs.dictionary += '\n';
  }
  auto flush_sort = [&] { flush_sort_lines(outputs); };
  append_in_parts(outputs.sort_lines, row.fields[columns.user], true, flush_sort);
  outputs.sort_lines += '\t';
  outputs.sort_lines += item;
  outputs.sort_lines += '\t';
  append_in_parts(outputs.sort_lines, score, false, flush_sort);
  outputs.sort_lines += '\n';
  if (outputs.sort_lines.size() >= kFlushSize) flush_sort();
  if (outputs.dictionary.size() >= kFlushSize) flush_dictionary(outputs);
}

// The fields the first row keeps: all of them when a column is named and
// has to be found in the header, else the columns given.
std::vector<std::size_t> first_row_fields(const RecordsOptions& options) {
  std::vector<std::size_t> positions;
  for (const std::string* column :
       {&options.user_column, &options.item_column, &options.score_column}) {
    if (!all_digits(*column)) return {};
    std::size_t number = 0;
    auto [end, error] = std::from_chars(column->data(), column->data() + column->size(), number);
    // A number too large for any row keeps nothing: the row is then too short.
    positions.push_back(error == std::errc() && number > 0 ? number - 1 : SIZE_MAX);
  }
  return positions;
}

// Feeds every row of the log to the sort and writes the dictionary.
void feed_rows(const RecordsOptions& options, int in, SortProcess& sort, int dictionary_fd,
               ProgressCounter& progress) {
  RowReader reader = make_row_reader(in, options.syntax);
  Row row;
  keep_fields(reader, row, first_row_fields(options));
  if (!read_row(reader, row)) return;
  const Columns columns = resolve_columns(options, row);
  keep_fields(reader, row, {columns.user, columns.item, columns.score});
  ItemNumbering numbering;
  RowOutputs outputs{sort, dictionary_fd, options.dictionary_path, {}, {}};
  bool have_row = !options.header;
  while (have_row || read_row(reader, row)) {
    have_row = false;
    append_row(outputs, row, columns, numbering);
    count_row(progress);
  }
  flush_sort_lines(outputs);
  flush_dictionary(outputs);
}

// The user of the sorted line being read, against the last line's: the
// name is overwritten only from where the two differ, so that a long name
// is held once, however many lines repeat it.
struct UserKey {
  std::string name;         // the last line's user, then this line's as far as read
  std::size_t matched = 0;  // bytes of this line's user equal to the last one's
  bool differs = true;      // this line's user is not the last one's
};

void read_user_part(UserKey& key, std::string_view part) {
  if (!key.differs) {
    auto rest = key.name.begin() + static_cast<std::ptrdiff_t>(key.matched);
    std::size_t same = static_cast<std::size_t>(
        std::mismatch(part.begin(), part.end(), rest, key.name.end()).first - part.begin());
    key.matched += same;
    if (same == part.size()) return;
    key.differs = true;
    key.name.resize(key.matched);
    part.remove_prefix(same);
  }
  key.name += part;
}

// At the end of this line's user: true when it is the last line's.
bool same_user(UserKey& key) {
  const bool same = !key.differs && key.matched == key.name.size();
  if (!key.differs) key.name.resize(key.matched);  // this one, maybe a prefix of the last
  key.matched = 0;
  key.differs = false;
  return same;
}

// Writes the whole records `records` holds and keeps the rest, so that a run
// stopped or failing between writes ends in a whole line; a record longer
// than the buffer goes in parts.
void write_whole_records(int out, std::string& records) {
  std::size_t whole = records.rfind('\n') + 1;
  if (whole == 0) whole = records.size();
  write_all(out, std::string_view(records).substr(0, whole));
  records.erase(0, whole);
}

// Turns the sorted lines into record lines: a new user opens a line. The
// sort's output is taken in blocks, so that no line is held whole.
void write_grouped(int sorted, int out) {
  RecordReader reader = make_record_reader(sorted);
  enum class Part { user, item, score } part = Part::user;
  UserKey user;
  std::string records;
  bool open = false, partial = false;
  std::string_view bytes;
  while (read_record_bytes(reader, bytes)) {
    while (!bytes.empty()) {
      std::size_t stop = bytes.find_first_of(part == Part::score ? "\n" : "\t\n");
      std::string_view text = bytes.substr(0, stop);
      if (part == Part::user) {
        read_user_part(user, text);
      } else {
        records += text;
      }
      partial = true;
      if (stop == std::string_view::npos) break;
      const char end = bytes[stop];
      bytes.remove_prefix(stop + 1);
      if (part != Part::score && end == '\n') {
        throw ToolError("sort gave back a line it was not given");
      }
      if (part == Part::user) {
        if (same_user(user) && open) {
          records += ',';
        } else {
          records += open ? "}\n{" : "{";
          open = true;
        }
        records += '"';
        part = Part::item;
      } else if (part == Part::item) {
        records += "\":";
        part = Part::score;
      } else {
        part = Part::user;
        partial = false;
      }
      if (records.size() >= kFlushSize) write_whole_records(out, records);
    }
  }
  // The last line may lack its line feed, but not its fields.
  if (partial && part != Part::score) throw ToolError("sort gave back a line it was not given");
  if (open) records += "}\n";
  write_all(out, records);
}

// The dictionary as it is written: under a temporary name beside its
// place, renamed there once complete, so that a reader finds the last
// whole dictionary or this one, never a part. A path that is there and
// not a regular file (a pipe, /dev/null) is written as it is.
struct DictionaryFile {
  std::string name;  // as given, for messages
  std::string path;  // where it goes: a link's target
  std::string temp;  // empty when written in place
  int fd = -1;
  DictionaryFile() = default;
  DictionaryFile(const DictionaryFile&) = delete;
  DictionaryFile& operator=(const DictionaryFile&) = delete;
  ~DictionaryFile() {
    if (fd >= 0) close(fd);
    if (!temp.empty()) unlink(temp.c_str());
  }
};

// The file a link at `path` leads to, so that the link stays a link; `path`
// itself when it is none.
std::string link_target(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved != nullptr) {
    std::string target = resolved;
    std::free(resolved);
    return target;
  }
  // A link to a file not made yet: the file it names, from the link's folder.
  std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
  const ssize_t got = readlink(path.c_str(), target.data(), target.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return path;
  target.resize(static_cast<std::size_t>(got));
  const std::size_t slash = path.rfind('/');
  if (target[0] == '/' || slash == std::string::npos) return target;
  return path.substr(0, slash + 1) + target;
}

void create_dictionary(DictionaryFile& file, const std::string& path) {
  file.name = path;
  file.path = link_target(path);
  struct stat info {};
  if (stat(file.path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    file.fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (file.fd < 0) throw ToolError(path + ": " + std::strerror(errno));
    return;
  }
  std::string temp = file.path + ".tmp.XXXXXX";
  file.fd = mkostemp(temp.data(), O_CLOEXEC);
  if (file.fd < 0) throw ToolError(path + ": " + std::strerror(errno));
  file.temp = temp;
  // The mode a file created by open(0666) would have.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(file.fd, 0666 & ~mask);
}

void commit_dictionary(DictionaryFile& file) {
  const int fd = file.fd;
  file.fd = -1;
  if (close(fd) != 0) {
    throw IoError(io_error_message(("write error: " + file.name).c_str(), errno));
  }
  if (file.temp.empty()) return;
  if (std::rename(file.temp.c_str(), file.path.c_str()) != 0) {
    throw ToolError(file.name + ": " + std::strerror(errno));
  }
  file.temp.clear();
}

// Waits for the log's decompression; a damaged stream is the error to
// report, before anything its reader made of it.
void finish_log(DecompressedInput& log) {
  try {
    log.finish();
  } catch (const IoError& error) {
    throw ToolError(std::string("standard input: ") + error.what());
  }
}

}  // namespace

void write_records(const RecordsOptions& options, int in, int out) {
  DecompressedInput log(in);
  DictionaryFile dictionary;
  create_dictionary(dictionary, options.dictionary_path);
  SortProcess sort;
  start_sort(sort, options.sort_options);
  ProgressCounter progress = make_progress_counter(2, options.progress);
  try {
    feed_rows(options, log.fd(), sort, dictionary.fd, progress);
  } catch (...) {
    finish_log(log);
    throw;
  }
  finish_log(log);
  finish_progress(progress);
  // In place before the first record is written, so that whatever reads
  // the records downstream finds this dictionary.
  commit_dictionary(dictionary);
  close_sort_input(sort);
  write_grouped(sort.output, out);
  finish_sort(sort);
}
