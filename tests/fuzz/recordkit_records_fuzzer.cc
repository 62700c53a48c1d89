// Differential fuzzer of `recordkit records`. The first four bytes choose
// the options (CSV or TSV, a header or none, the log plain, gzip or zstd,
// the three columns by number or by a name from the header); the rest is
// the log. The rows the project's reader gives, and the record lines,
// dictionary or error message that write_records gives (with its real
// sort), are compared with a plain reference written here from the
// format's rules, byte by byte over the whole input rather than line by
// line.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recordkit/csv_rows.h"
#include "recordkit/records.h"
#include "recordkit/tool_error.h"
#include "tests/fuzz/fuzz_support.h"
#include "utils/io/io_error.h"

namespace {

// The reference.

struct RefRow {
  std::vector<std::string> fields;
  std::uint64_t line;
};

// Every row up to the first that cannot be read; `error` is its message.
struct RefRows {
  std::vector<RefRow> rows;
  std::string error;
};

std::string at_line(std::uint64_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

RefRows reference_rows(std::string_view data, bool tsv) {
  RefRows result;
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  const char separator = tsv ? '\t' : ',';
  const std::size_t n = data.size();
  std::size_t pos = 0;
  std::uint64_t line = 1;
  // A line break at `pos`: LF, or CR LF, or a CR that ends the input.
  auto break_length = [&](std::size_t at) -> std::size_t {
    if (at < n && data[at] == '\n') return 1;
    if (at < n && data[at] == '\r' && (at + 1 == n || data[at + 1] == '\n')) {
      return at + 1 == n ? 1 : 2;
    }
    return 0;
  };
  while (pos < n) {
    if (std::size_t skip = break_length(pos)) {  // an empty line
      pos += skip;
      ++line;
      continue;
    }
    RefRow row{{}, line};
    for (bool row_done = false; !row_done;) {
      std::string field;
      if (!tsv && pos < n && data[pos] == '"') {
        const std::uint64_t opened = line;
        ++pos;
        for (;;) {
          if (pos == n) {
            result.error = at_line(opened, "unterminated quote");
            return result;
          }
          if (data[pos] == '"') {
            if (pos + 1 < n && data[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          if (data[pos] == '\n') ++line;
          field += data[pos++];
        }
        if (pos == n) {
          row_done = true;
        } else if (std::size_t length = break_length(pos)) {
          pos += length;
          ++line;
          row_done = true;
        } else if (data[pos] == separator) {
          ++pos;
        } else {
          result.error = at_line(line, "text after a closing quote");
          return result;
        }
      } else {
        while (pos < n && data[pos] != separator && break_length(pos) == 0) field += data[pos++];
        if (pos < n && data[pos] == separator) {
          ++pos;
        } else {
          pos += break_length(pos);
          ++line;
          row_done = true;
        }
      }
      row.fields.push_back(std::move(field));
    }
    result.rows.push_back(std::move(row));
  }
  return result;
}

std::string escaped(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::string excerpt(std::string_view text) {
  return "\"" + escaped(text.substr(0, 40)) + (text.size() > 40 ? "...\"" : "\"");
}

// A decimal score: sign, digits with a point somewhere (one digit at
// least), an exponent; blanks and tabs around. The trimmed text, or none.
std::optional<std::string> reference_score(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  const std::string core = text.substr(first, last - first);
  std::string mantissa = core;
  std::string exponent;
  std::size_t e = core.find_first_of("eE");
  if (e != std::string::npos) {
    mantissa = core.substr(0, e);
    exponent = core.substr(e + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    if (exponent.empty()) return std::nullopt;
  }
  if (!mantissa.empty() && (mantissa[0] == '+' || mantissa[0] == '-')) mantissa.erase(0, 1);
  const std::size_t point = mantissa.find('.');
  if (point != std::string::npos) mantissa.erase(point, 1);
  if (mantissa.empty()) return std::nullopt;
  auto digits = [](const std::string& part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(mantissa) || !digits(exponent)) return std::nullopt;
  return core;
}

struct RefRecords {
  std::string out;
  std::string dictionary;
  std::string error;
};

// The column a selector names in `first`; sets `error` when none.
std::size_t reference_column(const std::string& column, const RefRow& first, std::string& error) {
  const bool digits =
      std::all_of(column.begin(), column.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    std::size_t number = 0;
    for (char c : column) number = std::min<std::size_t>(number * 10 + (c - '0'), 1u << 30);
    if (number > first.fields.size()) {
      error = at_line(first.line, "no column " + column + ": the row has " +
                                      std::to_string(first.fields.size()) + " fields");
    }
    return number - 1;
  }
  for (std::size_t k = 0; k < first.fields.size(); ++k) {
    if (first.fields[k] == column) return k;
  }
  error = at_line(first.line, "no column named " + excerpt(column));
  return 0;
}

RefRecords reference_records(const RecordsOptions& options, std::string_view log) {
  RefRecords result;
  const RefRows parsed = reference_rows(log, options.syntax == FieldSyntax::tsv);
  if (parsed.rows.empty()) {
    result.error = parsed.error;
    return result;
  }
  const RefRow& first = parsed.rows[0];
  std::size_t columns[3];
  const std::string* selectors[3] = {&options.user_column, &options.item_column,
                                     &options.score_column};
  for (int k = 0; k < 3; ++k) {
    columns[k] = reference_column(*selectors[k], first, result.error);
    if (!result.error.empty()) return result;
  }
  struct Entry {
    std::string user;  // escaped, as the sort sees it
    std::uint64_t item;
    std::string score;
  };
  std::vector<Entry> entries;
  std::vector<std::string> items;
  for (std::size_t r = options.header ? 1 : 0; r < parsed.rows.size(); ++r) {
    const RefRow& row = parsed.rows[r];
    if (row.fields.size() != first.fields.size()) {
      result.error = at_line(row.line, std::to_string(row.fields.size()) + " fields, expected " +
                                           std::to_string(first.fields.size()));
      return result;
    }
    const std::string& score_text = row.fields[columns[2]];
    std::optional<std::string> score = reference_score(score_text);
    if (!score) {
      result.error = at_line(row.line, "score " + excerpt(score_text) + " is not a number");
      return result;
    }
    const std::string& name = row.fields[columns[1]];
    auto known = std::find(items.begin(), items.end(), name);
    std::uint64_t item = static_cast<std::uint64_t>(known - items.begin()) + 1;
    if (known == items.end()) {
      items.push_back(name);
      result.dictionary += std::to_string(item) + "\t" + escaped(name) + "\n";
    }
    entries.push_back({escaped(row.fields[columns[0]]), item, *score});
  }
  if (!parsed.error.empty()) {
    result.error = parsed.error;
    return result;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.user < b.user; });
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const bool opens = k == 0 || entries[k].user != entries[k - 1].user;
    if (opens && k > 0) result.out += "}\n";
    result.out += opens ? "{" : ",";
    result.out += "\"" + std::to_string(entries[k].item) + "\":" + entries[k].score;
  }
  if (!entries.empty()) result.out += "}\n";
  return result;
}

// The options from the first four bytes: flags, then a selector per
// column. A selector names a column by number (leading zeros and numbers
// past the row included) or, with a header, by one of its names or one it
// lacks.
RecordsOptions options_of(const std::uint8_t* bytes, std::string_view log) {
  RecordsOptions options;
  options.syntax = (bytes[0] & 1) != 0 ? FieldSyntax::tsv : FieldSyntax::csv;
  options.header = (bytes[0] & 2) != 0;
  const RefRows parsed = reference_rows(log, options.syntax == FieldSyntax::tsv);
  std::string* columns[3] = {&options.user_column, &options.item_column, &options.score_column};
  static const char* const kNumbers[] = {"1", "2", "3", "4", "01", "10"};
  for (int k = 0; k < 3; ++k) {
    const unsigned selector = bytes[k + 1];
    const unsigned field = (selector / 8) % 4;
    if (selector % 8 < 6 || !options.header) {
      *columns[k] = selector % 8 < 6 ? kNumbers[selector % 8] : std::to_string(field + 1);
    } else if (!parsed.rows.empty() && field < parsed.rows[0].fields.size() &&
               parsed.rows[0].fields[field].find_first_not_of('0') != std::string::npos) {
      *columns[k] = parsed.rows[0].fields[field];
    } else {
      *columns[k] = "no such column";
    }
  }
  return options;
}

// Reads every row with the project's reader and compares it as it comes.
void compare_rows(std::string_view log, FieldSyntax syntax) {
  const RefRows expected = reference_rows(log, syntax == FieldSyntax::tsv);
  const int fd = memory_file(log);
  RowReader reader = make_row_reader(fd, syntax);
  Row row;
  std::size_t count = 0;
  std::string error;
  try {
    while (read_row(reader, row)) {
      if (count == expected.rows.size()) finding("a row past the reference's", log, "");
      const RefRow& want = expected.rows[count++];
      if (row.line != want.line) finding("row line", std::to_string(row.line), log);
      if (row.count != want.fields.size()) finding("field count", std::to_string(row.count), log);
      for (std::size_t f = 0; f < row.count; ++f) {
        expect_same("field", row.fields[f], want.fields[f]);
      }
    }
  } catch (const ToolError& e) {
    error = e.what();
  }
  close(fd);
  if (count != expected.rows.size()) finding("rows missing", log, expected.error);
  expect_same("row error", error, expected.error);
}

// A directory of this process's own for the dictionary, which is written
// beside its place and renamed there.
const std::string& scratch_dir() {
  static const std::string dir = [] {
    std::string pattern = "/tmp/recordkit_records_fuzzer.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  return dir;
}

// The log as gzip or zstd would write it, which records must read as the
// plain log.
enum class Packing { plain, gzip, zstd };

std::string packed(std::string_view log, Packing packing) {
  if (packing == Packing::plain) return std::string(log);
  if (packing == Packing::zstd) {
    std::string out(ZSTD_compressBound(log.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), log.data(), log.size(), 1);
    if (ZSTD_isError(size) != 0) std::abort();
    out.resize(size);
    return out;
  }
  z_stream stream{};
  if (deflateInit2(&stream, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&stream, log.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(log.data()));
  stream.avail_in = static_cast<uInt>(log.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void compare_records(const RecordsOptions& given, std::string_view log, Packing packing) {
  const RefRecords expected = reference_records(given, log);
  const int in = memory_file(packed(log, packing));
  const int out = memory_file("");
  RecordsOptions options = given;
  options.dictionary_path = scratch_dir() + "/items.dict";
  unlink(options.dictionary_path.c_str());
  std::string error;
  try {
    write_records(options, in, out);
  } catch (const ToolError& e) {
    error = e.what();
  }
  expect_same("records error", error, expected.error);
  const std::string lines = file_text(out);
  const int dictionary = open(options.dictionary_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (error.empty()) {
    expect_same("record lines", lines, expected.out);
    if (dictionary < 0) finding("no dictionary", log, "");
    expect_same("dictionary", file_text(dictionary), expected.dictionary);
  } else {
    expect_same("record lines after an error", lines, "");
    // A failed run puts no dictionary in place.
    if (dictionary >= 0) finding("a dictionary after an error", log, expected.error);
  }
  close(in);
  close(out);
  if (dictionary >= 0) close(dictionary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return 0;
  const std::string_view log(reinterpret_cast<const char*>(bytes) + 4, size - 4);
  const RecordsOptions options = options_of(bytes, log);
  compare_rows(log, options.syntax);
  // Bits 2 and 3: the log gzip- or zstd-compressed.
  const unsigned packing = (bytes[0] >> 2) & 3;
  compare_records(options, log,
                  packing == 1   ? Packing::gzip
                  : packing == 2 ? Packing::zstd
                                 : Packing::plain);
  return 0;
}
