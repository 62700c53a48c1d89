// Unit tests of recordkit's parts: the row reader, name escaping, score
// texts and the command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recordkit/csv_rows.h"
#include "recordkit/name_text.h"
#include "recordkit/options.h"
#include "recordkit/score_text.h"
#include "recordkit/tool_error.h"

namespace {

using namespace std::string_literals;
using Fields = std::vector<std::string>;

// The line is where the row starts, counted from 1. Equality covers the fields and the line, so
// whole vectors of rows compare in one EXPECT_EQ.
struct ReadRow {
  Fields fields;
  std::uint64_t line;
  bool operator==(const ReadRow&) const = default;
};

// Every row of `text`, read through a pipe as recordkit reads its input,
// keeping the fields at `kept` (all when empty). Written a byte at a time
// when asked, so that reads end anywhere: in a byte order mark, between a
// CR and its line feed, between two quotes.
std::vector<ReadRow> read_rows(const std::string& text, FieldSyntax syntax,
                               const std::vector<std::size_t>& kept = {},
                               bool byte_by_byte = false) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A thread fills the pipe while this one reads it, so the reader meets real partial reads when
  // the text comes in single bytes.
  std::thread writer([&] {
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t size = byte_by_byte ? 1 : text.size() - pos;
      ssize_t put = write(fds[1], text.data() + pos, size);
      if (put <= 0) break;
      pos += static_cast<std::size_t>(put);
      if (byte_by_byte) std::this_thread::yield();
    }
    // Closing the write end is what gives the reader its end of input; left open, the last
    // read_row would wait forever.
    close(fds[1]);
  });
  RowReader reader = make_row_reader(fds[0], syntax);
  Row row;
  // The choice of fields has to be made before the first read_row, since a row's fields are kept
  // or dropped as they are read.
  keep_fields(reader, row, kept);
  std::vector<ReadRow> rows;
  try {
    while (read_row(reader, row)) {
      Fields fields(row.count);
      // row.count covers the whole row, while row.fields may stop at the last field kept, so both
      // bound the copy. Fields that were not copied stay the empty strings that Fields(row.count)
      // made.
      for (std::size_t k = 0; k < row.count && k < row.fields.size(); ++k)
        fields[k] = row.fields[k];
      rows.push_back({fields, row.line});
    }
  } catch (...) {
    // The text fits in the pipe: the writer ends without a reader.
    writer.join();
    // The read end closes only after the join: a write to a pipe without a reader raises SIGPIPE,
    // which by default ends the whole test program.
    close(fds[0]);
    throw;
  }
  writer.join();
  close(fds[0]);
  return rows;
}

struct RowCase {
  std::string text;
  FieldSyntax syntax;
  std::vector<ReadRow> expected;
};

TEST(ReadRow, SplitsQuotedAndPlainFields) {
  const FieldSyntax csv = FieldSyntax::csv, tsv = FieldSyntax::tsv;
  const std::vector<RowCase> cases = {
      {"a,b,c\n", csv, {{{"a", "b", "c"}, 1}}},
      {"a,b,c\r\nd,e,f\r\n", csv, {{{"a", "b", "c"}, 1}, {{"d", "e", "f"}, 2}}},
      {"a,b", csv, {{{"a", "b"}, 1}}},
      {"\"a,b\",c\n", csv, {{{"a,b", "c"}, 1}}},
      {"\"say \"\"hi\"\"\",x\n", csv, {{{"say \"hi\"", "x"}, 1}}},
      {"\"l1\nl2\",x\ny,z\n", csv, {{{"l1\nl2", "x"}, 1}, {{"y", "z"}, 3}}},
      {"\"l1\r\nl2\",x\r\n", csv, {{{"l1\r\nl2", "x"}, 1}}},
      {"\"\",a,\"\"\n", csv, {{{"", "a", ""}, 1}}},
      {",,\n", csv, {{{"", "", ""}, 1}}},
      {"\n\na,b\n\r\n\n", csv, {{{"a", "b"}, 3}}},
      {"\xEF\xBB\xBF\"a\",b\n", csv, {{{"a", "b"}, 1}}},
      {"5\" tall,x\"y\n", csv, {{{"5\" tall", "x\"y"}, 1}}},
      {" \"a\",b\n", csv, {{{" \"a\"", "b"}, 1}}},
      {"a\tb,c\t\"d\"\r\n", tsv, {{{"a", "b,c", "\"d\""}, 1}}},
      {"", csv, {}},
  };
  for (const RowCase& c : cases) {
    EXPECT_EQ(read_rows(c.text, c.syntax), c.expected) << c.text;
    // The same text in single bytes must give the same rows, whatever state the reader is in when
    // its input pauses.
    EXPECT_EQ(read_rows(c.text, c.syntax, {}, true), c.expected) << "a byte at a time: " << c.text;
  }
}

TEST(ReadRow, KeepsOnlyTheFieldsAskedForButCountsThemAll) {
  const std::string text = "a,\"b\nb\",c,d\r\ne,f,\"g\"\"\",h,i,j\n";
  const std::vector<ReadRow> all = {{{"a", "b\nb", "c", "d"}, 1},
                                    {{"e", "f", "g\"", "h", "i", "j"}, 3}};
  // With {3, 1} kept, the second row still has six fields, but only f and h have text. The list is
  // given out of order on purpose of the case: positions count from 0 and need not ascend.
  const std::vector<ReadRow> some = {{{"", "b\nb", "", "d"}, 1}, {{"", "f", "", "h", "", ""}, 3}};
  for (bool byte_by_byte : {false, true}) {
    EXPECT_EQ(read_rows(text, FieldSyntax::csv, {}, byte_by_byte), all);
    EXPECT_EQ(read_rows(text, FieldSyntax::csv, {3, 1}, byte_by_byte), some);
  }
}

TEST(ReadRow, ReadsBackWhatCsvQuotingWrote) {
  // Fields made of the bytes that quoting has to get right.
  const std::string alphabet = "a,\"\n\r\t ";
  // The fixed seed makes a failing text come back on the next run.
  std::mt19937 random(11);
  std::string text;
  std::vector<ReadRow> rows;
  std::uint64_t line = 1;
  for (int k = 0; k < 2000; ++k) {
    // Three fields always write at least two commas, so even a row of empty fields is not a blank
    // line, which the reader would skip. The row takes the line number before its own line feeds
    // are added to it.
    ReadRow row{Fields(3), line};
    for (std::string& field : row.fields) {
      for (auto n = static_cast<unsigned>(random() % 6); n > 0; --n)
        field += alphabet[random() % alphabet.size()];
    }
    std::string written;
    for (std::size_t f = 0; f < row.fields.size(); ++f) {
      if (f > 0) written += ',';
      append_csv_field(written, row.fields[f]);
    }
    written += random() % 2 ? "\r\n" : "\n";
    line += std::count(written.begin(), written.end(), '\n');
    text += written;
    rows.push_back(std::move(row));
  }
  EXPECT_EQ(read_rows(text, FieldSyntax::csv), rows);
  EXPECT_EQ(read_rows(text, FieldSyntax::csv, {}, true), rows);
}

TEST(ReadRow, NamesTheLineOfARowItCannotRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a,\"open\nmore\n", "line 1: unterminated quote"},
      {"x,y\n\na,\"open", "line 3: unterminated quote"},
      {"\"a\"b,c\n", "line 1: text after a closing quote"},
      {"x\n\"a\nb\"x,c\n", "line 3: text after a closing quote"},
  };
  for (const auto& [text, message] : cases) {
    for (bool byte_by_byte : {false, true}) {
      try {
        read_rows(text, FieldSyntax::csv, {}, byte_by_byte);
        // ADD_FAILURE records the failure without throwing or returning, so the remaining cases
        // still run.
        ADD_FAILURE() << "no error for " << text;
      } catch (const ToolError& error) {
        EXPECT_EQ(error.what(), message) << text;
      }
    }
  }
}

TEST(NameText, EscapesWhatWouldBreakALineAndReadsItBack) {
  // The name with a NUL is built with its length, 8, because a string made from the bare literal
  // would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain, \"quoted\": name", "plain, \"quoted\": name"},
      {"tab\there", "tab\\there"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0byte", 8), "nul\\0byte"},
      {"", ""},
  };
  for (const auto& [name, escaped] : cases) {
    std::string out;
    append_escaped(out, name);
    EXPECT_EQ(out, escaped);
    std::string back;
    EXPECT_TRUE(unescape(escaped, back));
    EXPECT_EQ(back, name);
  }
  std::string name;
  // Escaped, a name holds no tab, CR or NUL as it is.
  for (const std::string& bad : {"\\x"s, "end\\"s, "raw\ttab"s, "raw\rcr"s, "raw\0nul"s}) {
    // A backslash must be followed by a letter the escaping uses, so an unknown one and a
    // backslash at the end both fail.
    EXPECT_FALSE(unescape(bad, name)) << bad;
  }
}

TEST(NameText, QuotesCsvFieldsOnlyWhenNeeded) {
  // A CR alone is enough to need quotes, since a reader could take it for part of the line ending.
  // An empty field is written as nothing, without quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain: name", "plain: name"}, {"a,b", "\"a,b\""},   {"q\"", "\"q\"\"\""},
      {"l\nl", "\"l\nl\""},           {"cr\r", "\"cr\r\""}, {"", ""},
  };
  for (const auto& [field, written] : cases) {
    std::string out;
    append_csv_field(out, field);
    EXPECT_EQ(out, written);
  }
}

TEST(DecimalScore, TakesDecimalNumbersOnly) {
  // The result is the number's own text with only the blanks around it removed. Nothing is
  // converted and printed again, so 007 keeps its zeros and 1.0000000001 its last digit.
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"0.5", "0.5"},
      {"-3", "-3"},
      {"+2", "+2"},
      {".25", ".25"},
      {"5.", "5."},
      {"1e-3", "1e-3"},
      {"2E+40", "2E+40"},
      {" 0.5 ", "0.5"},
      {"\t7\t", "7"},
      {"007", "007"},
      {"1.0000000001", "1.0000000001"},
  };
  for (const auto& [text, score] : numbers) EXPECT_EQ(decimal_score(text), score) << text;
  // An empty result means the text is not a decimal number. Hexadecimal, inf and nan are refused
  // here although strtod would take them.
  for (const char* text : {"", " ", "abc", ".", "-", "1e", "1e+", "0x10", "inf", "nan", "1,5",
                           "1.2.3", "--1", "1 2", "e5", "5a", ".e1"}) {
    EXPECT_EQ(decimal_score(text), "") << text;
  }
}

TEST(ParseCommand, ReadsOptionsBeforeTheDictionary) {
  // Flags may share a dash, as in -tH, and a value may be joined to its option or be the next
  // word. Either way sort_options gets option and value as two words, so -T/tmp becomes -T and
  // /tmp.
  Command c = parse_command(
      {"records", "-tH", "-u", "user", "-iitem", "-s", "3", "-S", "1M", "-T/tmp", "d.tsv"});
  EXPECT_EQ(c.kind, CommandKind::records);
  EXPECT_EQ(c.records.syntax, FieldSyntax::tsv);
  EXPECT_TRUE(c.records.header);
  EXPECT_EQ(c.records.user_column, "user");
  EXPECT_EQ(c.records.item_column, "item");
  EXPECT_EQ(c.records.score_column, "3");
  EXPECT_EQ(c.records.sort_options, (Fields{"-S", "1M", "-T", "/tmp"}));
  EXPECT_EQ(c.records.dictionary_path, "d.tsv");

  // The double dash ends the options, so -d is taken as the dictionary's path.
  c = parse_command({"records", "--", "-d"});
  EXPECT_EQ(c.records.syntax, FieldSyntax::csv);
  EXPECT_FALSE(c.records.header);
  // Joined together, the three defaults 1, 2 and 3 are checked at once.
  EXPECT_EQ(c.records.user_column + c.records.item_column + c.records.score_column, "123");
  EXPECT_EQ(c.records.dictionary_path, "-d");

  c = parse_command({"names", "-H", "-t", "d"});
  EXPECT_EQ(c.kind, CommandKind::names);
  EXPECT_TRUE(c.names.tsv && c.names.header);
  EXPECT_EQ(c.names.dictionary_path, "d");

  EXPECT_EQ(parse_command({"--help"}).kind, CommandKind::help);
  EXPECT_EQ(parse_command({"-h"}).kind, CommandKind::help);
}

TEST(ParseCommand, RejectsWhatItDoesNotKnow) {
  // Options end at the first other word, so in "records d -s" the -s counts as a second dictionary
  // and not as an option lacking its value. A column given as a number is a position even with -H,
  // which is why 0 is refused there.
  const std::vector<std::pair<Fields, std::string>> cases = {
      {{}, "no command"},
      {{"sort"}, "unknown command sort"},
      {{"records"}, "one DICTIONARY is needed"},
      {{"records", "a", "b"}, "one DICTIONARY is needed"},
      {{"records", "-x", "d"}, "unknown option -x"},
      {{"names", "-u", "1", "d"}, "unknown option -u"},
      {{"names", "-S", "1M", "d"}, "unknown option -S"},
      {{"records", "d", "-s"}, "one DICTIONARY is needed"},
      {{"records", "-s"}, "option -s needs a value"},
      {{"records", "-s", "rating", "d"}, "column rating is not a number; column names need -H"},
      {{"records", "-H", "-u", "0", "d"}, "columns count from 1"},
      {{"records", "-H", "-i", "", "d"}, "a column is empty"},
  };
  for (const auto& [words, message] : cases) {
    try {
      parse_command(words);
      ADD_FAILURE() << "no error: " << message;
    } catch (const UsageError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

}  // namespace
