// recordkit fed inputs built to exhaust it: a field of 256 MiB, a quote
// left open at the start of a 100 MB log, a row of a million columns, a
// dictionary of ten million items and a long lists file that ends on an
// unknown id. Each run checks what a user sees (standard output, standard
// error, status, the dictionary) and that the peak memory is what the
// input forces recordkit (or its sort) to hold, not what it happens to be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/measured_run.h"

namespace {

const std::string recordkit = RECORDKIT_BIN;

// What does not grow with the input: recordkit's buffers (a few MiB),
// the sort's own and the process images.
constexpr std::uint64_t kSmall = 32 * kMiB;

struct LogCase {
  std::string label;
  std::vector<std::string> options;  // before the dictionary
  std::vector<Piece> log;
  std::vector<Piece> out;
  std::string err;
  int status;
  std::vector<Piece> dictionary;
  std::uint64_t peak_bound;
};

void check_records(const LogCase& c, const ScratchDir& dir) {
  SCOPED_TRACE(c.label);
  const std::string log = dir.path + "/log", dictionary = dir.path + "/items.dict";
  write_pieces(log, c.log);
  std::vector<std::string> argv{recordkit, "records"};
  argv.insert(argv.end(), c.options.begin(), c.options.end());
  argv.push_back(dictionary);
  ProgramIo io;
  io.input_path = log;
  std::filesystem::remove(dictionary);
  ProgramRun run = run_measured("records, " + c.label, argv, io);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, c.err);
  EXPECT_TRUE(run.out == join_pieces(c.out))
      << "standard output differs, " << run.out.size() << " bytes";
  EXPECT_TRUE(read_file(dictionary) == join_pieces(c.dictionary)) << "the dictionary differs";
  // A run that fails puts no dictionary in place, not even a part of one.
  if (c.status != 0) {
    EXPECT_FALSE(std::filesystem::exists(dictionary));
  }
  expect_peak_at_most(run, c.peak_bound, c.label);
}

// Under AddressSanitizer, whose memory is not measured, the largest inputs
// shrink sixteenfold: still many blocks and parts, in a fraction of the time.
constexpr std::uint64_t kShrink = kSanitized ? 16 : 1;

// "item7", "u12": built by appending, since gcc 12 warns of a false
// overlap in "literal" + std::string&& within loops.
std::string numbered(const char* prefix, std::uint64_t k) {
  std::string text = prefix;
  text += std::to_string(k);
  return text;
}

constexpr std::uint64_t kField = 256 * kMiB / kShrink;

TEST(RecordkitHuge, OneFieldOf256MiB) {
  ScratchDir dir("recordkit_huge_field");
  const Piece field{"n", kField};
  const Piece digits{"1", kField};
  // A name of "ab\"c\n" over and over, quoted: a field across 45 million lines.
  const std::uint64_t lines = kField / 6;
  const std::vector<LogCase> cases = {
      // An item's name is held as it is read and once as the dictionary's
      // entry; its dictionary line goes out a part at a time.
      {"the item of two rows",
       {},
       {{"u,"}, field, {",1\nv,"}, field, {",2\n"}},
       {{"{\"1\":1}\n{\"1\":2}\n"}},
       "",
       0,
       {{"1\t"}, field, {"\n"}},
       2 * kField + kSmall},
      {"a quoted item across lines",
       {},
       {{"u,\""}, {"ab\"\"c\n", lines}, {"\",1\n"}},
       {{"{\"1\":1}\n"}},
       "",
       0,
       {{"1\t"}, {"ab\"c\\n", lines}, {"\n"}},
       2 * kField + kSmall},
      // A user's name is held as its row is read, then once as the
      // grouping compares each line's user with the last; the sort holds
      // both lines. The peaks of recordkit and its sort do not add up: the
      // bound is on the larger, each being a process of its own.
      {"the user of two rows",
       {},
       {field, {",a,1\nb,a,2\n"}, field, {",c,3\n"}},
       {{"{\"1\":2}\n{\"1\":1,\"2\":3}\n"}},
       "",
       0,
       {{"1\ta\n2\tc\n"}},
       2 * kField + kSmall},
      // The score goes to the sort and out as the log wrote it.
      {"the score",
       {},
       {{"u,i,"}, digits, {"\n"}},
       {{"{\"1\":"}, digits, {"}\n"}},
       "",
       0,
       {{"1\ti\n"}},
       2 * kField + kSmall},
      // A column no one asked for is read, never held.
      {"an unused column",
       {},
       {{"u,i,1,"}, field, {"\n"}},
       {{"{\"1\":1}\n"}},
       "",
       0,
       {{"1\ti\n"}},
       kSmall},
      {"an unused column of a TSV log",
       {"-t", "-u1", "-i2", "-s4"},
       {{"u\ti\t"}, field, {"\t1\n"}},
       {{"{\"1\":1}\n"}},
       "",
       0,
       {{"1\ti\n"}},
       kSmall},
  };
  for (const LogCase& c : cases) check_records(c, dir);
}

TEST(RecordkitHuge, AQuoteLeftOpenAtTheStartOf100MBLog) {
  ScratchDir dir("recordkit_huge_quote");
  const Piece rows{"user12345,item67890,4.5\n", 100'000'000 / 24};
  const std::uint64_t log_size = rows.text.size() * rows.times + 1;
  const std::vector<LogCase> cases = {
      // The open field is the user's name: the whole log may be one, so it
      // is held until the end shows it is not.
      {"the quote opens the user",
       {},
       {{"\""}, rows},
       {},
       "line 1: unterminated quote\n",
       1,
       {},
       log_size * 3 / 2 + kSmall},
      // In a column no one asked for it is read through and dropped.
      {"the quote opens an unused column",
       {"-u2", "-i3", "-s4"},
       {{"\""}, rows},
       {},
       "line 1: unterminated quote\n",
       1,
       {},
       kSmall},
      // In TSV a quote is a character: the log is rows of one field.
      {"in a TSV log",
       {"-t"},
       {{"\""}, rows},
       {},
       "line 1: no column 2: the row has 1 fields\n",
       1,
       {},
       kSmall},
  };
  for (const LogCase& c : cases) check_records(c, dir);
}

TEST(RecordkitHuge, AMillionColumnsInOneRow) {
  ScratchDir dir("recordkit_huge_columns");
  constexpr std::uint64_t kColumns = 1'000'000;
  std::string header = "c1";
  for (std::uint64_t k = 2; k <= kColumns; ++k) header += ",c" + std::to_string(k);
  header += '\n';
  const std::vector<LogCase> cases = {
      // Fields past the last one in use are counted, not kept.
      {"the first row",
       {},
       {{"u,i,1"}, {",c", kColumns - 3}, {"\n"}},
       {{"{\"1\":1}\n"}},
       "",
       0,
       {{"1\ti\n"}},
       kSmall},
      {"the first row, tab-separated",
       {"-t"},
       {{"u\ti\t1"}, {"\tc", kColumns - 3}, {"\n"}},
       {{"{\"1\":1}\n"}},
       "",
       0,
       {{"1\ti\n"}},
       kSmall},
      {"a later row",
       {},
       {{"u,i,1\nv,j,2"}, {",c", kColumns - 3}, {"\n"}},
       {},
       "line 2: 1000000 fields, expected 3\n",
       1,
       {},  // none: the run failed

       kSmall},
      // The score in the last column: a string (empty but for the used
      // ones) per column up to it, 32 bytes each.
      {"the score in the last column",
       {"-s", "1000000"},
       {{"u,i"}, {",x", kColumns - 3}, {",5\n"}},
       {{"{\"1\":5}\n"}},
       "",
       0,
       {{"1\ti\n"}},
       kColumns * 32 + kSmall},
      // Columns found by name: the header's names are held to search them,
      // some 40 bytes each with their strings.
      {"a header of a million names",
       {"-H", "-u", "c1", "-i", "c2", "-s", "c1000000"},
       {{header}, {"u,i"}, {",x", kColumns - 3}, {",5\n"}},
       {{"{\"1\":5}\n"}},
       "",
       0,
       {{"1\ti\n"}},
       kColumns * 72 + kSmall},
  };
  for (const LogCase& c : cases) check_records(c, dir);
}

// Ten million items, each named "item<k>" and rated once by one of a
// thousand users, make a dictionary of 188 MB; names reads it back.
TEST(RecordkitHuge, ADictionaryOfTenMillionItems) {
  ScratchDir dir("recordkit_huge_dictionary");
  constexpr std::uint64_t kItems = 10'000'000 / kShrink;
  constexpr std::uint64_t kUsers = 1000;
  const std::string log = dir.path + "/log", dictionary = dir.path + "/items.dict";
  std::uint64_t name_bytes = 0;
  {
    std::string text;
    std::ofstream out(log, std::ios::binary);
    for (std::uint64_t k = 0; k < kItems; ++k) {
      std::string name = numbered("item", k);
      name_bytes += name.size();
      text += numbered("u", k % kUsers);
      text += ',';
      text += name;
      text += ",1\n";
      if (text.size() >= kMiB) {
        out << text;
        text.clear();
      }
    }
    out << text;
  }
  ProgramIo io;
  io.input_path = log;
  ProgramRun run =
      run_measured("records, ten million items", {recordkit, "records", dictionary}, io);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The names and, per item, where its name ends and its slot in a table
  // at most three quarters full (twice that while it grows).
  expect_peak_at_most(run, name_bytes + 40 * kItems + kSmall, "records");
  {
    std::map<std::string, std::string> lines;
    std::string expected_dictionary;
    for (std::uint64_t k = 0; k < kItems; ++k) {
      std::string& line = lines[numbered("u", k % kUsers)];
      line += line.empty() ? "{\"" : ",\"";
      line += std::to_string(k + 1);
      line += "\":1";
      expected_dictionary += std::to_string(k + 1);
      expected_dictionary += "\titem";
      expected_dictionary += std::to_string(k);
      expected_dictionary += '\n';
    }
    std::string expected;
    for (const auto& [user, line] : lines) expected += line + "}\n";
    EXPECT_TRUE(run.out == expected) << "the record lines differ";
    EXPECT_TRUE(read_file(dictionary) == expected_dictionary) << "the dictionary differs";
  }
  run.out.clear();
  run.out.shrink_to_fit();

  io.input_path.clear();
  // Items 1, the middle one, the last two: ids kItems / 2 + 1 and so on,
  // named item<id - 1>.
  const std::string last = std::to_string(kItems), middle = std::to_string(kItems / 2 + 1);
  const std::string last_name = numbered("item", kItems - 1);
  const std::string middle_name = numbered("item", kItems / 2);
  const std::string next_to_last_name = numbered("item", kItems - 2);
  io.input = std::string("1\t") + last + ":0.5,2:0.25\n" + middle + "\t1:1e-07\n" + last + "\t" +
             std::to_string(kItems - 1) + ":3\n";
  run = run_measured("names, ten million items", {recordkit, "names", "-t", dictionary}, io);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::string("item0\t") + last_name + "\t0.5\nitem0\titem1\t0.25\n" +
                         middle_name + "\titem0\t1e-07\n" + last_name + "\t" + next_to_last_name +
                         "\t3\n");
  // The names and, per item, its id and where its name ends.
  expect_peak_at_most(run, name_bytes + 24 * kItems + kSmall, "names");
}

// A long lists file whose last line names an item the dictionary lacks:
// the rows before it stream out a MiB at a time, so the failure costs no
// memory, and standard output holds only rows that were right.
TEST(RecordkitHuge, ALongListsFileEndingOnAnUnknownId) {
  ScratchDir dir("recordkit_huge_lists");
  const std::string dictionary = dir.path + "/items.dict", lists = dir.path + "/lists";
  write_pieces(dictionary, {{"1\tTea, green\n2\tCoffee\n"}});
  constexpr std::uint64_t kPairs = 2'000'000;
  const std::string rows = "\"Tea, green\",Coffee,0.5\nCoffee,\"Tea, green\",0.25\n";
  struct Case {
    std::string last_line, err;
  };
  const std::vector<Case> cases = {
      {"3\t1:1\n", "line 4000001: item 3 is not in the dictionary\n"},
      {"2\t1:1,7:0.5\n", "line 4000001: item 7 is not in the dictionary\n"},
  };
  for (const Case& c : cases) {
    write_pieces(lists, {{"1\t2:0.5\n2\t1:0.25\n", kPairs}, {c.last_line}});
    ProgramIo io;
    io.input_path = lists;
    ProgramRun run = run_measured("names, " + c.err.substr(0, c.err.size() - 1),
                                  {recordkit, "names", dictionary}, io);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    expect_peak_at_most(run, kSmall, c.last_line);
    // What came out are whole rows of the lines before, in order.
    const std::string all = join_pieces({{rows, kPairs}});
    EXPECT_TRUE(run.out.size() <= all.size() && all.compare(0, run.out.size(), run.out) == 0 &&
                (run.out.empty() || run.out.back() == '\n'))
        << run.out.size() << " bytes";
  }
}

}  // namespace
