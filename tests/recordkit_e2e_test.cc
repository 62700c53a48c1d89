// Runs the built recordkit as a user would: logs in, record lines and a
// dictionary out, similarity lines back to names, and what it says when it
// cannot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/run_program.h"

namespace {

// Starts the recordkit binary as a child process and compares its exit status, both output streams
// and the dictionary file with expected text. The shared log kLog goes in on standard input, and
// kRecords and kDictionary are what must come out, whether the log arrives as CSV or compressed.
// Tests of names go the other way: they first write a dictionary to a scratch path, then feed
// similarity lists and expect named rows. The pipeline tests put cotally between the two commands.
// Status 1 stands for input or system failures and status 2 for wrong usage, so a change to either
// shows up here.
const std::string recordkit = RECORDKIT_BIN;
const std::string cotally = COTALLY_BIN;

std::string scratch_path(const std::string& name) {
  // The process id keeps test processes that run side by side apart. Within one process the same
  // name gives the same path, so loops that reuse a name overwrite the file of the round before.
  return testing::TempDir() + "recordkit_e2e_" + std::to_string(getpid()) + "_" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened also reads as an empty string, so an expected "" holds for a
  // missing file as well as for an empty one.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // a child process opens the file. Earlier content is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

ProgramRun run_recordkit(std::vector<std::string> args, const std::string& input,
                         std::vector<std::string> environment = {}) {
  // The program's own path must come first because run_program takes the whole command line, not
  // only the arguments.
  args.insert(args.begin(), recordkit);
  ProgramIo io;
  io.input = input;
  io.environment = std::move(environment);
  return run_program(args, io);
}

// A log that is not grouped by user, with CRLF line ends, a quoted name
// holding a comma and doubled quotes, a name across two lines and a user
// who rated one item twice.
const std::string kLog =
    "user,item,rating\r\n"
    "zoe,\"Tea, green\",4.5\r\n"
    "bob,Coffee,5\r\n"
    "zoe,Coffee,3\r\n"
    "\"al \"\"x\"\"\",\"Mug\nlarge\",4\r\n"
    "bob,\"Tea, green\",2.50\r\n"
    "zoe,\"Tea, green\",1e-1\r\n";
// Users come out in sorted order (al "x", bob, zoe), while items are numbered by first appearance
// in the log: Tea, green is 1, Coffee 2, Mug 3. Inside a record the log's order stays, so zoe
// gives 1, 2 and then 1 again: a repeated rating is kept, not merged. Scores keep their spelling,
// as 2.50 shows.
const std::string kRecords =
    "{\"3\":4}\n"
    "{\"2\":5,\"1\":2.50}\n"
    "{\"1\":4.5,\"2\":3,\"1\":1e-1}\n";
// One line per item: id, tab, name. The line feed inside the Mug name is written as a backslash
// and an n, so that an entry never spans two lines; the comma needs no escape here.
const std::string kDictionary = "1\tTea, green\n2\tCoffee\n3\tMug\\nlarge\n";

TEST(RecordkitRecords, GroupsALogByUserAndNumbersItsItems) {
  const std::string dictionary = scratch_path("groups.dict");
  ProgramRun run = run_recordkit({"records", "-H", dictionary}, kLog);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kRecords);
  EXPECT_EQ(read_file(dictionary), kDictionary);
}

TEST(RecordkitRecords, FindsColumnsByNumberOrNameInCsvAndTsv) {
  // The log's columns in another order: score, user, item.
  const std::string csv =
      "rating,user,item\n4.5,zoe,\"Tea, green\"\n5,bob,Coffee\n3,zoe,Coffee\n"
      "4,\"al \"\"x\"\"\",\"Mug\nlarge\"\n2.50,bob,\"Tea, green\"\n1e-1,zoe,\"Tea, green\"\n";
  // TSV fields have no quoting, so the quotes of al "x" stand as they are and the item is plain
  // Mug, without a second line. Users, items and their order match the CSV, which is why the same
  // kRecords is expected.
  const std::string tsv =
      "4.5\tzoe\tTea, green\n5\tbob\tCoffee\n3\tzoe\tCoffee\n4\tal \"x\"\tMug\n"
      "2.50\tbob\tTea, green\n1e-1\tzoe\tTea, green\n";
  struct Case {
    std::vector<std::string> options;
    std::string input;
    std::string dictionary;
  };
  // The first two cases choose the columns by header name and by number, with the value as a
  // separate argument or joined to its option. The TSV input has no header line, so its case
  // leaves out -H.
  const std::vector<Case> cases = {
      {{"-H", "-u", "user", "-i", "item", "-s", "rating"}, csv, kDictionary},
      {{"-H", "-u2", "-i3", "-s1"}, csv, kDictionary},
      {{"-t", "-u2", "-i3", "-s1"}, tsv, "1\tTea, green\n2\tCoffee\n3\tMug\n"},
  };
  for (const Case& c : cases) {
    const std::string dictionary = scratch_path("columns.dict");
    std::vector<std::string> args{"records"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dictionary);
    ProgramRun run = run_recordkit(args, c.input);
    EXPECT_EQ(run.status, 0) << run.err;
    // Printing options[1] to tell the cases apart relies on each case having at least two options.
    EXPECT_EQ(run.out, kRecords) << c.options[1];
    EXPECT_EQ(read_file(dictionary), c.dictionary);
  }
}

// Scores must pass through as text. Parsing and printing them again would round the 27 decimals of
// the first and the 30 digits of the last, and would turn +.5E-3 into another spelling. Only the
// blanks around -0 are dropped.
TEST(RecordkitRecords, CopiesScoresAsTheLogWroteThem) {
  const std::string dictionary = scratch_path("scores.dict");
  ProgramRun run = run_recordkit({"records", dictionary},
                                 "u,a,0.100000001490116119384765625\nu,b, -0 \nu,c,+.5E-3\n"
                                 "u,d,123456789012345678901234567890\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"1\":0.100000001490116119384765625,\"2\":-0,\"3\":+.5E-3,"
            "\"4\":123456789012345678901234567890}\n");
}

TEST(RecordkitRecords, WritesNothingForALogWithoutRows) {
  for (const std::string log : {"", "user,item,rating\n"}) {
    const std::string dictionary = scratch_path("empty.dict");
    // Old content makes the later check for an empty dictionary count: a run that left the file
    // alone would still show "stale".
    write_file(dictionary, "stale");
    ProgramRun run = run_recordkit({"records", "-H", dictionary}, log);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(dictionary), "");
  }
}

// `tool -c` (gzip, zstd) run over `text`, as a user makes a compressed log;
// never under a test wrapper, which is for the programs under test.
std::string compressed(const std::string& tool, const std::string& text) {
  const std::string plain = scratch_path("to_compress"), packed = plain + ".packed";
  write_file(plain, text);
  // The command goes through a shell, so the paths stand in single quotes. Both files are reused
  // by every call, which works because the packed bytes are read back into a string before the
  // next call overwrites them.
  EXPECT_EQ(std::system((tool + " -q -c < '" + plain + "' > '" + packed + "'").c_str()), 0) << tool;
  return read_file(packed);
}

TEST(RecordkitRecords, ReadsGzipAndZstdLogsAsPlainOnesAndRefusesDamagedOnes) {
  const std::string gz = compressed("gzip", kLog);
  const std::string zst = compressed("zstd", kLog);
  // The cut falls at the start of a row, and head plus tail is exactly kLog. Compressed separately
  // and joined, the two parts must read as one log, with the header only in the first.
  const std::size_t half = kLog.find("zoe,Coffee");
  const std::string head = kLog.substr(0, half), tail = kLog.substr(half);
  struct Case {
    const char* what;
    std::string log;
    std::string message;  // empty: the records and dictionary of kLog
  };
  // Taking 4 bytes off the gzip log removes only the length field at the end of its trailer: all
  // the rows can still be unpacked, yet the log must be refused. Bytes after the end are accepted
  // when they begin another member or frame, and refused when they are plain text such as
  // "zoe,Tea,1".
  const std::vector<Case> cases = {
      {"gzip", gz, ""},
      {"zstd", zst, ""},
      {"gzip members", compressed("gzip", head) + compressed("gzip", tail), ""},
      {"zstd frames", compressed("zstd", head) + compressed("zstd", tail), ""},
      {"gzip cut short", gz.substr(0, gz.size() - 4),
       "standard input: the gzip stream ends early\n"},
      {"gzip cut in its data", gz.substr(0, gz.size() / 2),
       "standard input: the gzip stream ends early\n"},
      {"zstd cut short", zst.substr(0, zst.size() - 4),
       "standard input: the zstd stream ends early\n"},
      {"gzip and more", gz + "zoe,Tea,1\n",
       "standard input: bytes after the end of the gzip stream\n"},
      {"zstd and more", zst + "zoe,Tea,1\n",
       "standard input: bytes after the end of the zstd stream\n"},
  };
  for (const Case& c : cases) {
    const std::string dictionary = scratch_path("compressed.dict");
    // Each case starts with a dictionary of other content, so a good run must be seen to replace
    // it and a refused one to leave it as it was.
    write_file(dictionary, "1\tfrom another log\n");
    ProgramRun run = run_recordkit({"records", "-H", dictionary}, c.log);
    if (c.message.empty()) {
      EXPECT_EQ(run.status, 0) << c.what << ": " << run.err;
      EXPECT_EQ(run.err, "") << c.what;
      EXPECT_EQ(run.out, kRecords) << c.what;
      EXPECT_EQ(read_file(dictionary), kDictionary) << c.what;
    } else {
      EXPECT_EQ(run.status, 1) << c.what;
      EXPECT_EQ(run.err, c.message) << c.what;
      EXPECT_EQ(run.out, "") << c.what;
      EXPECT_EQ(read_file(dictionary), "1\tfrom another log\n") << c.what;
    }
  }
}

TEST(RecordkitRecords, ReplacesItsDictionaryOnlyWhole) {
  // A run that fails leaves the dictionary there was, and no file of its own.
  const std::string dir = scratch_path("whole");
  // The test has a directory of its own so that listing it later shows any file a run leaves
  // behind.
  std::filesystem::create_directory(dir);
  const std::string dictionary = dir + "/items.dict";
  write_file(dictionary, "1\told\n");
  // The row a,b,1 is good and the fault comes after it, so the run fails when it has already taken
  // in an item.
  ProgramRun run = run_recordkit({"records", "-H", dictionary}, "u,i,s\na,b,1\nc,d\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "line 3: 2 fields, expected 3\n");
  EXPECT_EQ(read_file(dictionary), "1\told\n");
  run = run_recordkit({"records", "-H", dictionary}, kLog);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(dictionary), kDictionary);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // The listing follows one failed and one successful run, so it covers leftovers of both.
  EXPECT_EQ(names, std::vector<std::string>{"items.dict"});
  // A link stays a link: the file it leads to is replaced, made if need be.
  for (const char* target : {"items.dict", "new.dict"}) {
    const std::string link = dir + "/link.dict";
    // This removes the link itself, not the file it leads to; create_symlink would fail on a path
    // that exists.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
    run = run_recordkit({"records", "-H", link}, kLog);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << target;
    EXPECT_EQ(read_file(dir + "/" + target), kDictionary) << target;
  }
  std::filesystem::remove_all(dir);
}

// Runs recordkit with its standard error on a pseudo-terminal and returns
// what the terminal got.
std::string terminal_stderr(const std::vector<std::string>& args, const std::string& log_path) {
  int terminal = -1, side = -1;
  EXPECT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(log_path.c_str(), O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    // Only standard error goes to the terminal side. Records go to /dev/null, so they cannot mix
    // with the text that is compared.
    dup2(in, 0);
    dup2(out, 1);
    dup2(side, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(recordkit.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(recordkit.c_str(), argv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers copied from the
    // test process, and 127 makes the status check in the parent fail.
    _exit(127);
  }
  // The parent must give up its copy of this side: while any process holds it open, reading the
  // other side waits for more instead of ending.
  close(side);
  std::string got;
  char block[4096];
  // Reads until the child's side is closed, and only then waits for the child. In the other order,
  // a child that filled the terminal's buffer would block on its write while the parent waited for
  // it to exit. A read broken off by a signal is tried again.
  for (;;) {
    const ssize_t n = read(terminal, block, sizeof block);
    if (n > 0) {
      got.append(block, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO once the child is gone
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  return got;
}

TEST(RecordkitRecords, CountsItsRowsOnATerminalAndOnlyThereUnlessAsked) {
  const std::string log = scratch_path("progress.csv");
  // The log has 8 lines but counts as 6 rows: the header is left out, and the Mug name spanning
  // two lines belongs to one row.
  write_file(log, kLog);
  const std::string dictionary = scratch_path("progress.dict");
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(terminal_stderr({"records", "-H", dictionary}, log),
            "\rrecordkit records: 6 rows read\r\n");
  EXPECT_EQ(terminal_stderr({"names", dictionary}, "/dev/null"), "");
  ProgramRun run = run_recordkit({"records", "-H", dictionary}, kLog);
  EXPECT_EQ(run.err, "");
  // With --progress the count is also written to a pipe, but without the leading carriage return
  // that the terminal gets.
  run = run_recordkit({"records", "--progress", "-H", dictionary}, kLog);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "recordkit records: 6 rows read\n");
  EXPECT_EQ(run.out, kRecords);
}

TEST(RecordkitRecords, StopsAtARowItCannotReadAndNamesItsLine) {
  const std::string dictionary = scratch_path("errors.dict");
  struct Case {
    std::vector<std::string> options;
    std::string log;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-H"}, "u,i,s\na,b,1\nc,d\n", "line 3: 2 fields, expected 3\n"},
      {{}, "a,b,1\nc,d,2,x\n", "line 2: 4 fields, expected 3\n"},
      {{"-H"}, "u,i,s\na,b,1\nc,\"d,2\nx,y,3\n", "line 3: unterminated quote\n"},
      {{}, "a,\"b\"c,1\n", "line 1: text after a closing quote\n"},
      {{}, "a,\"b\nc\",1\nd,e,five\n", "line 3: score \"five\" is not a number\n"},
      {{}, "a,b,\n", "line 1: score \"\" is not a number\n"},
      {{"-t"}, "a\tb\tinf\n", "line 1: score \"inf\" is not a number\n"},
      {{"-H", "-s", "rating"}, "u,i,s\n", "line 1: no column named \"rating\"\n"},
      {{"-s", "4"}, "\n\na,b,1\n", "line 3: no column 4: the row has 3 fields\n"},
      {{"-u", "99999999999999999999999"},
       "a,b,1\n",
       "line 1: no column 99999999999999999999999: the row has 3 fields\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"records"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dictionary);
    ProgramRun run = run_recordkit(args, c.log);
    EXPECT_EQ(run.status, 1) << c.log;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
}

TEST(RecordkitRecords, ReportsAFailedSortAndFailedStreams) {
  const std::string dictionary = scratch_path("fail.dict");
  ProgramRun run = run_recordkit({"records", "-S", "bogus", dictionary}, "a,b,1\n");
  EXPECT_EQ(run.status, 1);
  // Sort prints its own complaint first, in words that are not recordkit's, so only the last line
  // is compared. The leading line feed requires that something came before it.
  EXPECT_TRUE(run.err.ends_with("\nsort failed: exit status 2\n")) << run.err;
  EXPECT_EQ(run.out, "");

  // A memory checker starts the child itself and cannot report a failed
  // start as posix_spawnp does.
  if (!running_under_wrapper()) {
    run = run_recordkit({"records", dictionary}, "a,b,1\n", {"PATH=/nonexistent"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cannot run sort: No such file or directory\n");
  }

  run = run_recordkit({"records", "/nonexistent/x.dict"}, "a,b,1\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "/nonexistent/x.dict: No such file or directory\n");

  ProgramIo io;
  io.input = "a,b,1\n";
  io.close_output = true;
  run = run_program({recordkit, "records", dictionary}, io);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "write error: Bad file descriptor\n");

  // Output is opened again so that the closed input is the only fault in this run.
  io.close_output = false;
  io.close_input = true;
  run = run_program({recordkit, "records", dictionary}, io);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "read error: Bad file descriptor\n");
}

TEST(RecordkitCommandLine, ExplainsItsUsage) {
  ProgramRun run = run_recordkit({"--help"}, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("usage: recordkit records ")) << run.out;
  EXPECT_EQ(run.err, "");
  // In turn: no command, no dictionary, an unknown option, and a column given by name without -H,
  // when there is no header to look it up in.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"records"},
                                               {"names", "-x", "d"},
                                               {"records", "-s", "x", "d"}}) {
    run = run_recordkit(args, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.err.starts_with("recordkit: ")) << run.err;
    // The text that -h prints to standard output must follow the complaint on standard error, so
    // the two cannot drift apart.
    EXPECT_TRUE(run.err.ends_with(run_recordkit({"-h"}, "").out)) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(RecordkitNames, WritesOneRowPerEntryInCsvOrTsv) {
  const std::string dictionary = scratch_path("names.dict");
  write_file(dictionary, kDictionary);
  // Each line is an item id, a tab and neighbour:score entries parted by commas. Entry 2:4.94376
  // of item 1 becomes the row "Tea, green",Coffee,4.94376, with the score copied as text. CSV
  // quotes names that hold a comma or line feed; TSV writes the line feed as an escape instead.
  const std::string lists = "1\t2:4.94376,3:1e-07\n3\t1:0.333333\n";
  ProgramRun run = run_recordkit({"names", "-H", dictionary}, lists);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "item,neighbour,score\n\"Tea, green\",Coffee,4.94376\n"
            "\"Tea, green\",\"Mug\nlarge\",1e-07\n\"Mug\nlarge\",\"Tea, green\",0.333333\n");
  run = run_recordkit({"names", "-t", dictionary}, lists);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Tea, green\tCoffee\t4.94376\nTea, green\tMug\\nlarge\t1e-07\n"
            "Mug\\nlarge\tTea, green\t0.333333\n");
}

TEST(RecordkitNames, TopKeepsTheFirstEntriesOfEachList) {
  const std::string dictionary = scratch_path("top.dict");
  write_file(dictionary, kDictionary);
  const std::string lists = "1\t2:4.94376,3:1e-07\n3\t1:0.333333\n2\t3:2,1:1\n";
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  // The limit applies to each list, not to the whole output: with 1, three lists give three rows.
  // Lists and entries keep their input order, so item 3 stays ahead of item 2. A limit longer than
  // any list, such as 300, drops nothing.
  const std::vector<Case> cases = {
      {{"--top", "1"}, "1\t2\t4.94376\n3\t1\t0.333333\n2\t3\t2\n"},
      {{"--top=2"}, "1\t2\t4.94376\n1\t3\t1e-07\n3\t1\t0.333333\n2\t3\t2\n2\t1\t1\n"},
      {{"--top", "300"}, "1\t2\t4.94376\n1\t3\t1e-07\n3\t1\t0.333333\n2\t3\t2\n2\t1\t1\n"},
  };
  // The names file of dense ids to themselves, so that rows show the ids.
  const std::string ids = scratch_path("ids.dict");
  write_file(ids, "1\t1\n2\t2\n3\t3\n");
  for (const Case& c : cases) {
    std::vector<std::string> args{"names", "-t"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(ids);
    ProgramRun run = run_recordkit(args, lists);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << c.options[0];
  }
  // Entries past the first N are still checked.
  ProgramRun run = run_recordkit({"names", "--top", "1", dictionary}, "1\t2:0.5,7:0.1\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "line 1: item 7 is not in the dictionary\n");
  // Refused as wrong usage: a count that is zero, not a number, negative or absent, and an option
  // that belongs to the other command.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"names", "--top", "0", dictionary},
        {"names", "--top", "x", dictionary},
        {"names", "--top=-1", dictionary},
        {"names", dictionary, "--top"},
        {"names", "--top"},
        {"records", "--top", "1", dictionary},
        {"names", "--progress", dictionary}}) {
    run = run_recordkit(args, "");
    EXPECT_EQ(run.status, 2) << args[1];
    EXPECT_TRUE(run.err.starts_with("recordkit: ")) << run.err;
  }
}

TEST(RecordkitNames, StopsAtALineOrDictionaryItCannotRead) {
  const std::string dictionary = scratch_path("bad_names.dict");
  struct Case {
    std::string dictionary;
    std::string lists;
    std::string message;
  };
  // Faults in the lists are reported by line alone, while those in the dictionary begin with its
  // path, since both inputs have line numbers. The dictionary cases use empty lists, so that
  // nothing else can fail.
  const std::vector<Case> cases = {
      {kDictionary, "1\t2:0.5\n1\t4:0.5\n", "line 2: item 4 is not in the dictionary\n"},
      {kDictionary, "9\t2:0.5\n", "line 1: item 9 is not in the dictionary\n"},
      {kDictionary, "1 2:0.5\n", "line 1: not an item id and a tab\n"},
      {kDictionary, "1\t2:0.5,3\n", "line 1: an entry is not neighbour:score\n"},
      {kDictionary, "1\t2:\n", "line 1: an entry is not neighbour:score\n"},
      // A comma stands between two entries, and a line holds one at least.
      {kDictionary, "1\t2:0.5,\n", "line 1: an entry is not neighbour:score\n"},
      {kDictionary, "1\t,2:0.5\n", "line 1: an entry is not neighbour:score\n"},
      {kDictionary, "1\t2:0.5\n2\t\n", "line 2: an entry is not neighbour:score\n"},
      {"1\tTea\n2 Coffee\n", "", dictionary + ": line 2: not an id, a tab and a name\n"},
      {"1\tTea\n1\tCoffee\n", "", dictionary + ": line 2: id 1 appears twice\n"},
      {"1\tTea\\x\n", "", dictionary + ": line 1: not an id, a tab and a name\n"},
  };
  for (const Case& c : cases) {
    write_file(dictionary, c.dictionary);
    ProgramRun run = run_recordkit({"names", dictionary}, c.lists);
    EXPECT_EQ(run.status, 1) << c.lists;
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  ProgramRun run = run_recordkit({"names", "/nonexistent/x.dict"}, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "/nonexistent/x.dict: No such file or directory\n");
}

TEST(RecordkitPipeline, NamesInAPipeReadTheDictionaryOfItsOwnLog) {
  // A dictionary left by another log, and records started late: names
  // must not name this log's lists from the old dictionary.
  if (running_under_wrapper()) GTEST_SKIP() << "runs a shell, not a program under test";
  const std::string dictionary = scratch_path("piped.dict");
  const std::string log = scratch_path("piped.csv");
  write_file(log, kLog);
  // The old dictionary holds the same ids 1 to 3, so reading it too early would give wrong names
  // without any error.
  write_file(dictionary, "1\tX\n2\tY\n3\tZ\n");
  // The sleep lets names start well before records does. The status of the pipeline is that of its
  // last command, names.
  const std::string script = "(sleep 0.3; '" + recordkit + "' records -H '" + dictionary + "' < '" +
                             log + "') | '" + cotally + "' 0 0 0 2>/dev/null | '" + recordkit +
                             "' names '" + dictionary + "'";
  ProgramRun run = run_program({"/bin/sh", "-c", script}, ProgramIo{});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ProgramRun lists = run_with_input(cotally, {"0", "0", "0"}, kRecords);
  // The expected rows come from a dictionary written here, not from the one the pipeline left, so
  // a wrong file there cannot make both sides agree.
  write_file(dictionary, kDictionary);
  EXPECT_EQ(run.out, run_recordkit({"names", dictionary}, lists.out).out);
  // Two empty outputs would be equal too; this makes sure that rows were printed.
  EXPECT_NE(run.out.find("Tea, green"), std::string::npos) << run.out;
}

TEST(RecordkitPipeline, NamesSurviveEveryByteThatCouldBreakALine) {
  // Item names with a tab, comma, colon, quote, newline and backslash.
  const std::string log =
      "u1,\"a\tb\",1\nu1,\"c,d\",2\nu1,\"e:f\",3\nu1,\"g\"\"h\",4\nu1,\"i\nj\",5\n"
      "u1,k\\l,6\n";
  const std::string dictionary = scratch_path("hostile.dict");
  ProgramRun records = run_recordkit({"records", dictionary}, log);
  ASSERT_EQ(records.status, 0) << records.err;
  // Only the tab, line feed and backslash are escaped, since they alone could be misread in a line
  // of id, tab and name. Comma, colon and quote stay as they are.
  EXPECT_EQ(read_file(dictionary), "1\ta\\tb\n2\tc,d\n3\te:f\n4\tg\"h\n5\ti\\nj\n6\tk\\\\l\n");
  ProgramRun lists = run_with_input(cotally, {"0", "0", "0"}, records.out);
  ASSERT_EQ(lists.status, 0);
  ProgramRun named = run_recordkit({"names", dictionary}, lists.out);
  ASSERT_EQ(named.status, 0) << named.err;
  // Six items in one record, item k scoring k: each has the other five as
  // neighbours, scored ln(3) k, best first.
  const std::vector<std::string> csv_names = {"a\tb",       "\"c,d\"",  "e:f",
                                              "\"g\"\"h\"", "\"i\nj\"", "k\\l"};
  const std::vector<std::string> scores = {"1.09861", "2.19722", "3.29584",
                                           "4.39445", "5.49306", "6.59167"};
  std::string expected;
  for (std::size_t item = 0; item < csv_names.size(); ++item) {
    // Counts down from the last item: the test comes before the decrement, so the body sees 5 to 0
    // and the unsigned index is not used after it wraps. For item 0 the first row pairs a, tab, b
    // with k\l at 6.59167, which is 6 times ln(3).
    for (std::size_t neighbour = csv_names.size(); neighbour-- > 0;) {
      if (neighbour != item) {
        expected += csv_names[item] + "," + csv_names[neighbour] + "," + scores[neighbour] + "\n";
      }
    }
  }
  EXPECT_EQ(named.out, expected);
}

// The README's worked pipeline, run as a reader would paste it, prints
// what the README shows.
TEST(RecordkitPipeline, ReadmeExamplePrintsWhatTheReadmeShows) {
  if (running_under_wrapper()) GTEST_SKIP() << "runs a shell, not a program under test";
  std::ifstream readme(std::string(ITEMSIM_SOURCE_DIR) + "/README.md");
  std::string line;
  while (std::getline(readme, line) && line != "## From a log to named lists") {
  }
  // If the heading is not found, the failed getline leaves the stream in a false state, and the
  // test stops here instead of running an empty script.
  ASSERT_TRUE(readme) << "no pipeline section";
  while (std::getline(readme, line) && line != "```sh") {
  }
  std::string commands, expected;
  while (std::getline(readme, line) && line != "```") commands += line + "\n";
  // The next fence of any kind opens the block with the expected output.
  while (std::getline(readme, line) && !line.starts_with("```")) {
  }
  while (std::getline(readme, line) && line != "```") expected += line + "\n";
  // Without these two checks a changed README could yield an empty script and empty output, which
  // would match.
  ASSERT_FALSE(commands.empty());
  ASSERT_FALSE(expected.empty());
  // The README's build/ (a word that starts with it) is this build's directory.
  const std::string build_dir = std::filesystem::path(recordkit).parent_path().string() + "/";
  // With set -e the first failing command ends the script with its status. The cd makes relative
  // paths in the commands start from the source directory.
  std::string script = "set -e\ncd '" + std::string(ITEMSIM_SOURCE_DIR) + "'\n";
  for (std::size_t pos = 0; pos < commands.size(); ++pos) {
    // A word starts at the beginning or after a blank, a redirection sign or a line feed. So
    // build/recordkit is replaced, but the build/ inside other/build/x is not.
    bool word_start = pos == 0 || std::string(" <>\n").find(commands[pos - 1]) != std::string::npos;
    if (word_start && commands.compare(pos, 6, "build/") == 0) {
      script += build_dir;
      // Together with the loop's own increment this skips the 6 characters of "build/".
      pos += 5;
    } else {
      script += commands[pos];
    }
  }
  ProgramRun run = run_program({"/bin/sh", "-c", script}, ProgramIo{});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected);
}

}  // namespace
