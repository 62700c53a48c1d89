// itemshard's compressed inputs, made as a user makes them (the gzip and
// zstd tools): read whole, members and frames in a row included, and a
// stream cut short, damaged or followed by other bytes refused by the
// step that reads it, naming the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/run_program.h"

namespace {

namespace fs = std::filesystem;

// Runs the count step on compressed copies of one generated text and compares the outcome with the
// plain file's, then runs it on broken copies and checks the refusal. record_lines makes the text,
// compressed pipes it through the real tool, count starts the binary, and counted keeps the part
// of the counts file that does not depend on the input's name. Both tests work in a Workdir, whose
// destructor removes the directory with what the steps wrote there.
struct Workdir {
  fs::path dir;
  Workdir() {
    // mkdtemp writes the unique suffix over the X's in place, so the pattern has to be a string of
    // our own that may be changed.
    std::string pattern = (fs::temp_directory_path() / "shard_compressed_test.XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~Workdir() { fs::remove_all(dir); }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string compressed(const std::string& tool, const std::string& text) {
  // With exec the tool takes the shell's place, so the status is the tool's own. The tool's name
  // goes into the command unquoted and must be a plain word.
  ProgramRun run = run_with_input("/bin/sh", {"-c", "exec " + tool + " -q -c"}, text);
  EXPECT_EQ(run.status, 0) << tool << ": " << run.err;
  return run.out;
}

// Record lines enough for zlib and zstd to work in several blocks.
std::string record_lines() {
  std::string text;
  unsigned state = 11;
  for (int user = 0; user < 20000; ++user) {
    text += "{";
    for (int token = 0; token < 4; ++token) {
      // Unsigned arithmetic wraps modulo 2^32, so the text is the same in every run. From state 11
      // the first step gives 3548745448, and 3548745448 % 3000 makes the first token "448":1.
      state = state * 1103515245u + 12345u;
      text += (token > 0 ? ",\"" : "\"") + std::to_string(state % 3000) + "\":1";
    }
    text += "}\n";
  }
  return text;
}

// What the counts say of the records read: the users line and the rows of
// numbers under "items", which name no file.
std::string counted(const std::string& counts) {
  std::istringstream lines(counts);
  std::string line, kept;
  bool items = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("users ")) kept += line + "\n";
    // Once set, the flag stays set: any later row that has a space and consists of digits and
    // spaces counts as an item row.
    if (line.starts_with("items ")) {
      items = true;
      kept += line + "\n";
    } else if (items && line.find(' ') != std::string::npos &&
               line.find_first_not_of("0123456789 ") == std::string::npos) {
      kept += line + "\n";
    }
  }
  return kept;
}

ProgramRun count(const fs::path& input, const fs::path& counts) {
  return run_program(
      {ITEMSHARD_BIN, "count", "pairweave", "1", "0", "-o", counts.string(), input.string()},
      ProgramIo{});
}

TEST(ShardCompressedInputs, AreCountedAsThePlainFile) {
  Workdir work;
  const std::string text = record_lines();
  // One past the first newline at or after the middle, so that both parts consist of whole lines.
  const std::size_t half = text.find('\n', text.size() / 2) + 1;
  const std::string head = text.substr(0, half), tail = text.substr(half);
  write_file(work.dir / "plain", text);
  ASSERT_EQ(count(work.dir / "plain", work.dir / "plain.counts").status, 0);
  const std::string expected = counted(read_file(work.dir / "plain.counts"));
  // Without this check, counts that held no items at all would compare equal below and prove
  // nothing.
  ASSERT_NE(expected.find("items "), std::string::npos);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"input.gz", compressed("gzip", text)},
      {"input.zst", compressed("zstd", text)},
      {"members.gz", compressed("gzip", head) + compressed("gzip", tail)},
      {"frames.zst", compressed("zstd", head) + compressed("zstd", tail)},
  };
  for (const Case& c : cases) {
    write_file(work.dir / c.name, c.bytes);
    const fs::path counts = work.dir / (std::string(c.name) + ".counts");
    const ProgramRun run = count(work.dir / c.name, counts);
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(counted(read_file(counts)) == expected) << c.name;
  }
}

TEST(ShardCompressedInputs, ADamagedStreamFailsTheStepNamingTheFile) {
  Workdir work;
  const std::string text = record_lines();
  const std::string gz = compressed("gzip", text);
  const std::string zst = compressed("zstd", text);
  std::string bad_check = gz;
  // A gzip member ends with a 4-byte CRC and a 4-byte length. Of 100 bytes the CRC is 92 to 95,
  // and this flips a bit of byte 94: the data still inflates, but its check fails.
  bad_check[bad_check.size() - 6] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    std::string what;
  };
  const Case cases[] = {
      {"cut.gz", gz.substr(0, gz.size() * 2 / 3), "the gzip stream ends early"},
      {"cut-trailer.gz", gz.substr(0, gz.size() - 2), "the gzip stream ends early"},
      {"cut.zst", zst.substr(0, zst.size() * 2 / 3), "the zstd stream ends early"},
      {"bad-check.gz", bad_check, "gzip data error: incorrect data check"},
      {"more.gz", gz + "{\"1\":1,\"2\":1}\n", "bytes after the end of the gzip stream"},
      {"more.zst", zst + std::string(16, '\0'), "bytes after the end of the zstd stream"},
  };
  for (const Case& c : cases) {
    const fs::path input = work.dir / c.name;
    write_file(input, c.bytes);
    // All cases share this path, so a file left behind by one refused run would also fail the
    // cases after it.
    const fs::path counts = work.dir / "counts";
    const ProgramRun run = count(input, counts);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, input.string() + ": " + c.what + "\n");
    EXPECT_FALSE(fs::exists(counts)) << c.name;
  }
  // Ranges are of plain files only.
  write_file(work.dir / "range.zst", zst);
  const ProgramRun run =
      run_program({ITEMSHARD_BIN, "count", "cotally", "0", "0", "-o", (work.dir / "c").string(),
                   "--bytes", "0-9", (work.dir / "range.zst").string()},
                  ProgramIo{});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, (work.dir / "range.zst").string() + ": a byte range of a zstd file\n");
}

}  // namespace
