// recordkit fed small hostile inputs, as a user would run it: NUL bytes
// and invalid UTF-8 in names, lists naming ids the dictionary lacks, and
// logs with CRLF line ends. Each run checks both streams, the status, the
// dictionary and that the peak memory stays that of a small input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/measured_run.h"

namespace {

const std::string recordkit = RECORDKIT_BIN;

// recordkit's buffers, its sort and the process images; none of these
// inputs should cost more.
constexpr std::uint64_t kSmall = 32 * kMiB;

// With string literals holding NUL bytes.
using namespace std::string_literals;

struct Expected {
  std::string out, err;
  int status;
};

ProgramRun run_recordkit(const std::string& label, std::vector<std::string> args,
                         const std::string& input) {
  args.insert(args.begin(), recordkit);
  ProgramIo io;
  io.input = input;
  ProgramRun run = run_measured(label, args, io);
  expect_peak_at_most(run, kSmall, label);
  return run;
}

void expect_run(const ProgramRun& run, const Expected& expected) {
  EXPECT_EQ(run.status, expected.status);
  EXPECT_EQ(run.err, expected.err);
  EXPECT_EQ(run.out, expected.out);
}

struct RecordsCase {
  std::string label;
  std::vector<std::string> options;
  std::string log;
  Expected expected;
  std::string dictionary;
};

void check_records(const RecordsCase& c, const ScratchDir& dir) {
  SCOPED_TRACE(c.label);
  const std::string dictionary = dir.path + "/items.dict";
  std::vector<std::string> args{"records"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(dictionary);
  std::filesystem::remove(dictionary);
  expect_run(run_recordkit("records, " + c.label, args, c.log), c.expected);
  EXPECT_EQ(read_file(dictionary), c.dictionary);
  // A run that fails puts no dictionary in place, not even a part of one.
  if (c.expected.status != 0) {
    EXPECT_FALSE(std::filesystem::exists(dictionary));
  }
}

struct NamesCase {
  std::string label;
  std::vector<std::string> options;
  std::string dictionary, lists;
  Expected expected;
};

void check_names(const NamesCase& c, const ScratchDir& dir) {
  SCOPED_TRACE(c.label);
  const std::string dictionary = dir.path + "/names.dict";
  write_pieces(dictionary, {{c.dictionary}});
  std::vector<std::string> args{"names"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(dictionary);
  Expected expected = c.expected;
  // A dictionary's errors name it.
  if (expected.err.starts_with(": ")) expected.err = dictionary + expected.err;
  expect_run(run_recordkit("names, " + c.label, args, c.lists), expected);
}

// Names are bytes: a NUL, an overlong form, a lone continuation byte, a
// cut sequence and a surrogate pass through as they are, escaped only
// where a line could break.
TEST(RecordkitHostile, NulBytesAndInvalidUtf8InNames) {
  ScratchDir dir("recordkit_hostile_bytes");
  const std::string csv =
      "a\0b,x\0y,1\n"
      "a\0b,\xC0\xAF,2\n"
      "\xFF\xFE,\x80,3\n"
      "\xFF\xFE,\xE2\x82,4\n"
      "a,\xED\xA0\x80,5\n"
      "a,\0,6\n"
      "a\0b,\"q\0\xFF\",7\n"
      "a,x\0y,8\n"s;
  std::string tsv = csv;
  for (char& c : tsv) c = c == ',' ? '\t' : c;
  tsv.replace(tsv.find("\"q"), 5, "q\0\xFF"s);
  // Users in the byte order of their escaped names: a, a\0b, then \xFF\xFE.
  const Expected records{
      "{\"5\":5,\"6\":6,\"1\":8}\n{\"1\":1,\"2\":2,\"7\":7}\n{\"3\":3,\"4\":4}\n", "", 0};
  const std::string dictionary =
      "1\tx\\0y\n2\t\xC0\xAF\n3\t\x80\n4\t\xE2\x82\n5\t\xED\xA0\x80\n6\t\\0\n7\tq\\0\xFF\n";
  for (const RecordsCase& c : {RecordsCase{"CSV", {}, csv, records, dictionary},
                               RecordsCase{"TSV", {"-t"}, tsv, records, dictionary}}) {
    check_records(c, dir);
  }

  const std::string lists = "1\t7:0.5,6:0.25\n5\t3:1\n";
  const std::vector<NamesCase> names = {
      {"bytes as they are in CSV",
       {},
       dictionary,
       lists,
       {"x\0y,q\0\xFF,0.5\nx\0y,\0,0.25\n\xED\xA0\x80,\x80,1\n"s, "", 0}},
      {"escaped in TSV",
       {"-t"},
       dictionary,
       lists,
       {"x\\0y\tq\\0\xFF\t0.5\nx\\0y\t\\0\t0.25\n\xED\xA0\x80\t\x80\t1\n", "", 0}},
      // An escaped name holds no NUL as it is: such a line was not written
      // by records.
      {"a raw NUL in the dictionary",
       {},
       "1\ta\n2\tb\0c\n"s,
       "1\t2:1\n",
       {"", ": line 2: not an id, a tab and a name\n", 1}},
      {"a NUL in an id of the dictionary",
       {},
       "1\0\ta\n"s,
       "",
       {"", ": line 1: not an id, a tab and a name\n", 1}},
      {"a NUL in an id of the lists",
       {},
       dictionary,
       "1\0\t7:0.5\n"s,
       {"", "line 1: not an item id and a tab\n", 1}},
      {"a NUL in a neighbour of the lists",
       {},
       dictionary,
       "1\t7\0:0.5\n"s,
       {"", "line 1: an entry is not neighbour:score\n", 1}},
  };
  for (const NamesCase& c : names) check_names(c, dir);
}

TEST(RecordkitHostile, ListsWhoseIdsAreNotInTheDictionary) {
  ScratchDir dir("recordkit_hostile_ids");
  const std::string dictionary = "1\ta\n2\tb\n";
  auto missing = [](const std::string& line, const std::string& id) {
    return Expected{"", "line " + line + ": item " + id + " is not in the dictionary\n", 1};
  };
  const Expected not_an_id{"", "line 1: not an item id and a tab\n", 1};
  const std::vector<NamesCase> cases = {
      {"an unknown item", {}, dictionary, "3\t1:0.5\n", missing("1", "3")},
      {"an unknown neighbour", {}, dictionary, "1\t2:0.5,3:0.25\n", missing("1", "3")},
      {"id 0 on a later line", {}, dictionary, "1\t2:0.5\n0\t1:1\n", missing("2", "0")},
      {"the largest id",
       {},
       dictionary,
       "18446744073709551615\t1:1\n",
       missing("1", "18446744073709551615")},
      {"an id past the largest", {}, dictionary, "18446744073709551616\t1:1\n", not_an_id},
      {"a signed id", {}, dictionary, "+1\t2:1\n", not_an_id},
      {"a negative id", {}, dictionary, "-1\t2:1\n", not_an_id},
      {"a blank before the id", {}, dictionary, " 1\t2:1\n", not_an_id},
      {"a signed neighbour",
       {},
       dictionary,
       "1\t+2:1\n",
       {"", "line 1: an entry is not neighbour:score\n", 1}},
      {"an empty dictionary", {}, "", "1\t2:0.5\n", missing("1", "1")},
      // Ids need not count from 1 nor come in order.
      {"sparse ids", {}, "5\te\n1000000000000\tt\n", "1000000000000\t5:1\n", {"t,e,1\n", "", 0}},
      {"a gap in sparse ids", {}, "5\te\n7\tg\n", "7\t6:1\n", missing("1", "6")},
      {"ids out of order", {}, "2\tb\n1\ta\n", "1\t2:0.5\n2\t1:1\n", {"a,b,0.5\nb,a,1\n", "", 0}},
      {"a repeat out of order",
       {},
       "2\tb\n1\ta\n2\tc\n",
       "",
       {"", ": line 3: id 2 appears twice\n", 1}},
  };
  for (const NamesCase& c : cases) check_names(c, dir);
}

TEST(RecordkitHostile, CrlfLogs) {
  ScratchDir dir("recordkit_hostile_crlf");
  const Expected two_users{"{\"1\":4.5}\n{\"2\":3}\n", "", 0};
  const std::string two_items = "1\tTea\n2\tCoffee\n";
  const Expected one{"{\"1\":1}\n", "", 0};
  const std::vector<RecordsCase> cases = {
      // The last column's name is "rating", not "rating\r".
      {"a header naming the columns",
       {"-H", "-u", "user", "-i", "item", "-s", "rating"},
       "user,item,rating\r\nu,Tea,4.5\r\nv,Coffee,3\r\n",
       two_users,
       two_items},
      {"a byte order mark",
       {"-H", "-u", "user", "-i", "item", "-s", "rating"},
       "\xEF\xBB\xBFuser,item,rating\r\nu,Tea,4.5\r\nv,Coffee,3\r\n",
       two_users,
       two_items},
      {"TSV", {"-t"}, "u\tTea\t4.5\r\nv\tCoffee\t3\r\n", two_users, two_items},
      {"LF and CRLF mixed", {}, "u,Tea,4.5\nv,Coffee,3\r\n", two_users, two_items},
      {"quoted fields at the ends of lines", {}, "\"u\",Tea,\"1\"\r\n", one, "1\tTea\n"},
      // Inside quotes a CRLF is part of the name.
      {"a name across a CRLF", {}, "u,\"Tea\r\ngreen\",1\r\n", one, "1\tTea\\r\\ngreen\n"},
      // A CR not followed by a line feed is text.
      {"a CR inside a field", {}, "u,Te\ra,1\r\n", one, "1\tTe\\ra\n"},
      {"a CR that begins a line", {}, "\ru,Tea,1\r\n", one, "1\tTea\n"},
      {"empty CRLF lines and a last lone CR", {}, "\r\n\r\nu,Tea,1\r\n\r\n\r", one, "1\tTea\n"},
      {"two CRs before the line feed",
       {},
       "u,Tea,1\r\r\n",
       {"", "line 1: score \"1\\r\" is not a number\n", 1},
       ""},
      {"lines counted with CRLF",
       {"-H"},
       "u,i,s\r\n\r\na,\"b\r\nc\",1\r\nd,e\r\n",
       {"", "line 5: 2 fields, expected 3\n", 1},
       ""},
      {"text after a closing quote",
       {},
       "a,\"b\"\rc,1\r\n",
       {"", "line 1: text after a closing quote\n", 1},
       ""},
  };
  for (const RecordsCase& c : cases) check_records(c, dir);
  // A dictionary whose lines end in CRLF was not written by records.
  check_names({"a CRLF dictionary",
               {},
               "1\tTea\r\n2\tCoffee\r\n",
               "1\t2:1\n",
               {"", ": line 1: not an id, a tab and a name\n", 1}},
              dir);
}

}  // namespace
