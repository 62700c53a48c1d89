/*
 * Checks how record lines are read, cut into tokens and turned into item and score pairs, each
 * stage on its own. Decoding is held against a table of worked cases and against a literal rewrite
 * of the rules with strtoull and strtod, on random lines and on systematic digit layouts. The
 * number parsers are compared with the same C functions on fixed and generated texts. Line reading
 * runs over a real pipe fed by a second thread. The random generators have fixed seeds, so a
 * failing line comes up again on the next run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "tests/token_text.h"
#include "utils/io/io_error.h"
#include "utils/io/line_reader.h"
#include "utils/records/number_parsers.h"
#include "utils/records/record_line.h"

namespace {

// Goes through the overload that also returns tokens, and drops them. The long comparison tests
// call the overload without tokens, so both get exercised.
std::vector<ItemScore> decode(const std::string& line) {
  std::vector<std::string_view> tokens;
  std::vector<ItemScore> decoded;
  decode_record_line(line, tokens, decoded);
  return decoded;
}

struct DecodeCase {
  std::string line;
  std::vector<ItemScore> expected;
};

// The first byte of a token is skipped whatever it is, and the id is read from the second. So
// {15:0.5} gives id 5, {5:0.5} gives 0 because the id text starts at the colon, and a space after
// a comma gives 0 because the quote then sits where the id should begin. In {:7} the same 7 serves
// as id and as score.
TEST(DecodeRecordLine, FollowsTheForgivingRules) {
  const float inf = INFINITY;
  const std::vector<DecodeCase> cases = {
      {R"({"5":0.5,"7":1.5})", {{5, 0.5f}, {7, 1.5f}}},
      {R"("5":0.5,"7":1.5)", {{5, 0.5f}, {7, 1.5f}}},
      {R"({{"5":0.5}})", {{5, 0.5f}}},
      {"", {}},
      {"{}", {}},
      {"{{}}", {}},
      {",,,", {}},
      {"{{{", {}},
      {R"({"5":0.5,,"7":1.5,})", {{5, 0.5f}, {7, 1.5f}}},
      {R"({"5":0.5,"7","9":1})", {{5, 0.5f}}},
      {R"({"5":abc})", {{5, 0.0f}}},
      {R"({"x":0.5})", {{0, 0.5f}}},
      {"{15:0.5}", {{5, 0.5f}}},
      {"{5:0.5}", {{0, 0.5f}}},
      {R"({"5":0.5, "7":1.5})", {{5, 0.5f}, {0, 1.5f}}},
      {R"( {"5":0.5})", {{0, 0.5f}}},
      {"{:7}", {{7, 7.0f}}},
      {R"({"5":0.5:9})", {{5, 0.5f}}},
      {"{\"5\":0.5,\"7\":1.5}\r", {{5, 0.5f}, {7, 1.5f}}},
      {R"({"5":1e40})", {{5, inf}}},
      {R"({"5":-1e40})", {{5, -inf}}},
      {R"({"5":1e-50})", {{5, 0.0f}}},
      {R"({"5":0x10})", {{5, 16.0f}}},
      {R"({"5":0X1p-2})", {{5, 0.25f}}},
      {R"({"5": +.5})", {{5, 0.5f}}},
      {R"({"5":INFINITY})", {{5, inf}}},
      {R"({"18446744073709551616":1})", {{UINT64_MAX, 1.0f}}},
      {R"({"-1":1})", {{UINT64_MAX, 1.0f}}},
      {R"({"18446744073709551615":1})", {{UINT64_MAX, 1.0f}}},
      {R"({"9223372036854775808":1})", {{9223372036854775808ULL, 1.0f}}},
      {R"({" +007":1})", {{7, 1.0f}}},
      {R"({"5":1,"5":2})", {{5, 1.0f}, {5, 2.0f}}},
      // 19 digits above 2^53: the mantissa is no exact double, and rounding
      // it first would end below the float midpoint instead of above.
      {R"({"5":128.0000076293945455})", {{5, 0x1.000002p+7f}}},
      {":", {{0, 0.0f}}},
      {"{\"5\":1e}", {{5, 1.0f}}},
      // A NUL ends what the colon search and the conversions see.
      {std::string("{\"5\":2\0009,\"6\":3}", 15), {{5, 2.0f}, {6, 3.0f}}},
      {std::string("{\"5\0\":2,\"6\":3}", 14), {}},
      {std::string("{\0\"5\":2}", 8), {}},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(describe(decode(c.line)), describe(c.expected)) << "line: " << c.line;
  }
}

// NaN never equals itself, so these lines are tested with isnan and not as rows of the table
// above.
TEST(DecodeRecordLine, NanScoreStaysNan) {
  for (const char* line : {R"({"5":nan})", R"({"5":-NaN(0x1f)})"}) {
    std::vector<ItemScore> decoded = decode(line);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_TRUE(std::isnan(decoded[0].score)) << line;
  }
}

TEST(DecodeRecordLine, ScoreIsRoundedFromTheDouble) {
  // Rounding the decimal straight to float would give 0x1.000002p+0.
  std::vector<ItemScore> decoded = decode(R"({"5":1.000000059604644775390626})");
  ASSERT_EQ(decoded.size(), 1u);
  // The decimal lies 1e-24 above 1 + 2^-24, the midpoint between 1 and the next float. The nearest
  // double is that midpoint exactly, and the cast then sends the tie to the even neighbour, 1.0f.
  // A parser that goes directly to float fails here.
  EXPECT_EQ(decoded[0].score, static_cast<float>(1.000000059604644775390626));
}

// The rules taken literally, on std::string with the C library's parsers.
std::vector<ItemScore> decode_plainly(const std::string& line) {
  // A line of nothing but opening braces finds no other byte and becomes empty, so it yields no
  // pairs.
  std::size_t first = line.find_first_not_of('{');
  std::string clean = first == std::string::npos ? "" : line.substr(first);
  while (!clean.empty() && clean.back() == '}') clean.pop_back();
  std::vector<ItemScore> decoded;
  std::size_t start = 0;
  while (start < clean.size()) {
    std::size_t stop = clean.find(',', start);
    if (stop == std::string::npos) stop = clean.size();
    // An empty piece between two commas is stepped over; it does not end the line as a token
    // without a colon does.
    if (stop > start) {
      std::string token = clean.substr(start, stop - start);
      // strchr stops at a NUL, so a colon behind one counts as absent and decoding ends there,
      // keeping the pairs already found.
      const char* colon = std::strchr(token.c_str(), ':');
      if (colon == nullptr) break;
      // The token has at least one byte, so skipping one lands at worst on the terminating NUL:
      // the token ":" reads an empty id and an empty score, both 0. The score goes through double
      // before the cast to float, which the decoder has to match bit for bit.
      decoded.push_back({std::strtoull(token.c_str() + 1, nullptr, 10),
                         static_cast<float>(std::strtod(colon + 1, nullptr))});
    }
    start = stop + 1;
  }
  return decoded;
}

// Tokens at and around the edges of the common shape: id and score digit
// counts up to 20, mantissas on both sides of 2^53, signs, points, quotes,
// odd first bytes and endings, NULs; lines of all lengths, so that tokens
// meet the end of the line at every offset.
std::string near_common_line(std::mt19937_64& random) {
  auto digits = [&](std::size_t count) {
    std::string text;
    for (std::size_t k = 0; k < count; ++k) text.push_back(static_cast<char>('0' + random() % 10));
    return text;
  };
  // The choices are C strings and cannot carry a NUL; the empty choice for a token's first byte is
  // therefore turned into one below.
  auto pick = [&](std::initializer_list<const char*> choices) {
    return std::string(choices.begin()[random() % choices.size()]);
  };
  std::string line = pick({"{", "{", "{{", "", " {"});
  const int tokens = static_cast<int>(random() % 6);
  for (int t = 0; t < tokens; ++t) {
    std::string token = random() % 8 ? "\"" : pick({"x", ":", "", " ", "7"});
    if (token.empty()) token.push_back('\0');
    // Three ids in four have 1 to 16 digits; the rest have 0 to 20, which brings in missing ids
    // and ones past the 64-bit limit.
    token += digits(random() % 4 ? 1 + random() % 16 : random() % 21);
    if (random() % 6) token += "\"";
    if (random() % 12) token += ":";
    if (random() % 8 == 0) token += pick({"-", "+", " "});
    token += digits(random() % 3 ? random() % 3 : random() % 21);
    if (random() % 5) token += ".";
    token += digits(random() % 3 ? random() % 9 : random() % 21);
    if (random() % 8 == 0) token += pick({"e5", "}", "\r", "x", ":1", "\"", "."});
    // The token already holds its first byte, so the modulo never divides by zero. The NUL can
    // land before any byte, the quote and the colon included.
    if (random() % 30 == 0) token.insert(random() % token.size(), 1, '\0');
    line += token;
    line += random() % 10 ? "," : ",,";
  }
  // Two times in three a trailing comma is dropped, so lines end both right after a number and
  // after an empty piece.
  if (random() % 3 && !line.empty() && line.back() == ',') line.pop_back();
  line += pick({"}", "}", "", "}}", "}\r"});
  return line;
}

TEST(DecodeRecordLine, AgreesWithThePlainRulesNearTheCommonShape) {
  std::mt19937_64 random(2024);
  std::vector<ItemScore> decoded;
  for (int k = 0; k < 200000; ++k) {
    std::string line = near_common_line(random);
    decoded.clear();
    // The vector is cleared before each call, so a pair left from the previous line cannot hide or
    // cause a difference.
    decode_record_line(line, decoded);
    ASSERT_EQ(describe(decoded), describe(decode_plainly(line))) << "line: " << line;
  }
}

TEST(DecodeRecordLine, EverySplitOfTheDigitsAroundThePoint) {
  // Ids and scores of every digit count the common shape takes and one
  // more, the score's digits split at every place, with a point or none,
  // signed or not, the number ending at the line's end or before a comma.
  // Zeros but for the last digit make every digit count in the float.
  std::mt19937_64 random(7);
  // Captured by reference: setting it per id length switches what digits() produces from then on.
  // With it set, digits(4) gives something like 0003; otherwise every digit is 1 to 9.
  bool zeros = false;
  auto digits = [&](int count) {
    std::string text;
    for (int k = 0; k < count; ++k) {
      text.push_back(zeros && k + 1 < count ? '0' : static_cast<char>('1' + random() % 9));
    }
    return text;
  };
  std::vector<ItemScore> decoded;
  for (int id = 1; id <= 17; ++id) {
    zeros = id % 2 == 0;
    for (int whole = 0; whole <= 17; ++whole) {
      for (int fraction = 0; fraction <= 17; ++fraction) {
        for (const char* sign : {"", "-"}) {
          // Appended piece by piece: GCC 12 misreads `"literal" + string`.
          std::string token = "\"";
          token += digits(id);
          token += "\":";
          token += sign;
          // In the zeros mode the whole part is all zeros, leaving the fraction's last digit as
          // the only one that counts: whole 2 and fraction 3 give 00.004, for instance.
          token += zeros ? std::string(static_cast<std::size_t>(whole), '0') : digits(whole);
          // With no fraction digits the point appears only for even whole lengths, so 12. and 123
          // both occur, and whole 0 leaves a bare point as the score.
          if (fraction > 0 || whole % 2 == 0) {
            token += '.';
            token += digits(fraction);
          }
          // The token is placed before a closing brace, before a comma with a short token after
          // it, and at the very end of a line with no brace. That makes 17 * 18 * 18 * 2 = 11016
          // tokens in three lines each.
          std::string alone = "{", before_another = "{", twice = token;
          alone += token;
          alone += '}';
          before_another += token;
          before_another += ",\"5\":0.25}";
          twice += ',';
          twice += token;
          for (const std::string& line : {alone, before_another, twice}) {
            decoded.clear();
            decode_record_line(line, decoded);
            ASSERT_EQ(describe(decoded), describe(decode_plainly(line))) << "line: " << line;
          }
        }
      }
    }
  }
}

// The old content of the token vector is replaced. Tokens after the one without a colon are still
// listed, though decoding stops there: four tokens, two pairs.
TEST(DecodeRecordLine, KeepsTheTokensOfTheCleanedLine) {
  std::vector<std::string_view> tokens{"stale"};
  std::vector<ItemScore> decoded;
  decode_record_line("{{\"5\":1,,\"6\":2,x,\"7\":3}}", tokens, decoded);
  EXPECT_EQ(tokens, (std::vector<std::string_view>{"\"5\":1", "\"6\":2", "x", "\"7\":3"}));
  EXPECT_EQ(describe(decoded), describe({{5, 1.0f}, {6, 2.0f}}));
}

// Unlike the record decoder, split appends to what the vector holds, and its last argument is a
// set of single delimiters, not one separator string. A text of delimiters alone adds nothing, so
// the size stays 4.
TEST(Split, CutsAtAnyDelimiterAndDropsEmptyPieces) {
  std::vector<std::string_view> tokens{"kept"};
  split(tokens, ";a,,b;c,", ",;");
  EXPECT_EQ(tokens, (std::vector<std::string_view>{"kept", "a", "b", "c"}));
  split(tokens, ",,,", ",");
  EXPECT_EQ(tokens.size(), 4u);
}

// Texts on which the bounded parsers must agree with strtod and strtoull.
std::vector<std::string> number_texts() {
  // Many entries break off inside a longer form, where strtod falls back to the longest valid
  // prefix: 1e+ is 1, 0x is 0 and infinit is infinity.
  std::vector<std::string> texts = {
      "",
      " ",
      "+",
      "-",
      ".",
      "-.",
      "e5",
      "1e",
      "1e+",
      "1e-5",
      "1E5x",
      "0x",
      "0x1g",
      "0x1.8p1",
      "-0x",
      "0X",
      "  \t\n\v\f\r12",
      "+-1",
      "-+1",
      "00",
      "-0",
      "1.",
      ".5",
      "-.5e-3",
      "inf",
      "-Infinity",
      "infinit",
      "nan",
      "nan(",
      "nan(abc)",
      "NAN(1",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "2.4703282292062327e-324",
      "2.2250738585072011e-308",
      "3.4028235677973366e38",
      "3.4028235677973367e38",
      "1.401298464324817e-45",
      "7.006492321624085e-46",
      "7.006492321624087e-46",
      "123456789012345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-18446744073709551615",
      "-18446744073709551616",
      "99999999999999999999999",
      "0.1e1",
      "1,5",
      "1\"",
      "1}",
      "1:2",
      "0000000000000000000000000000001.5",
      std::string("1") + std::string(400, '0'),
      std::string("0.") + std::string(400, '0') + "1",
  };
  std::mt19937_64 random(12345);
  const char alphabet[] = "0123456789.eE+-xXpPinfaINFAy \t";
  for (int k = 0; k < 20000; ++k) {
    std::string text;
    int length = static_cast<int>(random() % 12);
    // The minus one leaves out the array's terminating NUL, which would cut the text short for the
    // C functions but not for the bounded parsers.
    for (int c = 0; c < length; ++c) text.push_back(alphabet[random() % (sizeof alphabet - 1)]);
    texts.push_back(text);
  }
  for (int k = 0; k < 20000; ++k) {
    // Large enough for the longest text below: a value under 2^40 has at most 13 whole digits,
    // followed by a point and up to 23 decimals.
    char buffer[64];
    double value = std::ldexp(static_cast<double>(random() % (1u << 30)),
                              static_cast<int>(random() % 300) - 150);
    std::snprintf(buffer, sizeof buffer, random() % 2 ? "%.17g" : "%.6g", value);
    texts.push_back(buffer);
    // Plain decimals of up to 25 digits: the short ones take the exact
    // division shortcut, the long ones the general parser.
    std::snprintf(
        buffer, sizeof buffer, "%.*f", static_cast<int>(random() % 24),
        std::ldexp(static_cast<double>(random() % (1ull << 40)), -static_cast<int>(random() % 60)));
    texts.push_back(buffer);
  }
  return texts;
}

TEST(ParseNumbers, AgreeWithTheCLibrary) {
  for (const std::string& text : number_texts()) {
    // Bytes after the text must not be read: follow it with digits.
    std::string padded = text + "777";
    const char* begin = padded.data();
    // The end lies before the padding. For the text 1e, a parser that read on would see 1e777 and
    // return infinity where strtod returns 1.
    const char* end = begin + text.size();
    double expected = std::strtod(text.c_str(), nullptr);
    double got = parse_score(begin, end);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got)) << text;
    } else {
      // Comparing bits tells -0 from 0, which == would not. For NaN only the kind of value is
      // compared, not its sign or payload.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(expected), std::bit_cast<std::uint64_t>(got))
          << text << " " << expected << " " << got;
    }
    // Each text is also tried as an id, whatever it looks like: 1.5 must give 1, and
    // -18446744073709551615 wraps round to 1 as strtoull defines it.
    EXPECT_EQ(parse_item(begin, end), std::strtoull(text.c_str(), nullptr, 10)) << text;
  }
}

std::vector<std::string> read_all_lines(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // A pipe holds a limited amount, so writing a long input from this thread would block before any
  // reading began. The feeder has to run alongside the reader.
  std::thread feeder([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      // write may take only part of what is offered, so the loop continues from the count already
      // written.
      ssize_t put = write(fds[1], input.data() + done, input.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    // The reader sees the end of input only when the write end is closed; without this the reading
    // loop below would wait forever.
    close(fds[1]);
  });
  RecordReader reader = make_record_reader(fds[0]);
  // Lines are copied into strings of their own, so the result does not depend on how long the
  // reader's view stays valid.
  std::vector<std::string> lines;
  std::string_view line;
  while (read_record_line(reader, line)) lines.emplace_back(line);
  feeder.join();
  close(fds[0]);
  return lines;
}

// A final newline closes the last line and opens no empty one after it, while text without a
// newline still counts as a line. Carriage returns and NULs stay in the line.
TEST(ReadRecordLine, SplitsAtNewlinesOnly) {
  EXPECT_EQ(read_all_lines(""), std::vector<std::string>{});
  EXPECT_EQ(read_all_lines("\n"), std::vector<std::string>{""});
  EXPECT_EQ(read_all_lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(read_all_lines("a\r\nb\r\n"), (std::vector<std::string>{"a\r", "b\r"}));
  EXPECT_EQ(read_all_lines(std::string("a\0b\n", 4)),
            std::vector<std::string>{std::string("a\0b", 3)});
}

TEST(ReadRecordLine, HandsOutLinesLongerThanItsBlock) {
  std::string big(3 * 1024 * 1024 + 7, 'x');
  std::string input;
  // These lines take 288890 bytes, so the big one starts well into the stream and not at its
  // beginning. The tail then shows that reading resumes correctly after it.
  for (int k = 0; k < 50000; ++k) input += std::to_string(k) + "\n";
  input += big + "\n" + "tail";
  std::vector<std::string> lines = read_all_lines(input);
  ASSERT_EQ(lines.size(), 50002u);
  EXPECT_EQ(lines[12345], "12345");
  EXPECT_EQ(lines[50000], big);
  EXPECT_EQ(lines[50001], "tail");
}

TEST(ReadRecordLine, ReportsAnUnreadableInput) {
  // Making the reader on a bad descriptor is expected to succeed; the error has to come from the
  // first read, which is why only that call is inside the try.
  RecordReader reader = make_record_reader(-1);
  std::string_view line;
  try {
    read_record_line(reader, line);
    FAIL() << "no error";
  } catch (const IoError& error) {
    // The second half is the system's text for EBADF, so the whole message is tied to the
    // platform's wording.
    EXPECT_STREQ(error.what(), "read error: Bad file descriptor");
  }
}

}  // namespace
