/*
 * Puts similarity output into a form in which equally valid results compare equal, lists what is
 * wrong with such output, and builds the text of the list length report. The first two share one
 * path: the text is cut into lines, each line is parsed, and a malformed line is carried on as it
 * stands or reported instead of ending the work. The report needs just a map from list length to
 * number of lists.
 */
#include "tests/sim_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace {

std::string report(const std::string& heading, const std::map<int, int>& lengths) {
  int total = 0;
  for (const auto& [length, count] : lengths) total += count;
  std::string text = "<time> write sim matrix finished\n<time>" + heading + "301\n" +
                     "<time> total keys: " + std::to_string(total) + "\n";
  int acc = 0;
  // Running from long to short makes acc the number of lists at least s long. With {300: 1, 0: 3}
  // row 300 shows 25.00 and row 0 shows 100.00.
  for (int s = 300; s >= 0; --s) {
    int num = lengths.count(s) ? lengths.at(s) : 0;
    acc += num;
    char rate[16];
    if (total) {
      std::snprintf(rate, sizeof rate, "%5.2f", acc * 100.0 / total);
    } else {
      // Without lists the rate would be 0.0 / 0, so fixed text of the same width stands in.
      std::snprintf(rate, sizeof rate, " -nan");
    }
    char row[128];
    std::snprintf(row, sizeof row,
                  "simlist_len %4d, num %4d, accumulate %6d accumulated_rate %s%%\n", s, num, acc,
                  rate);
    text += row;
  }
  return text;
}

constexpr std::size_t kMaxEntries = 300;

struct Entry {
  std::string score;  // as written
  std::string id;
};

struct Line {
  std::string id;
  std::vector<Entry> entries;
  bool well_formed = false;
};

Line parse_line(const std::string& text) {
  Line line;
  std::size_t tab = text.find('\t');
  if (tab == std::string::npos || tab == 0 || tab + 1 == text.size()) return line;
  line.id = text.substr(0, tab);
  line.well_formed = true;
  // The bound includes text.size() so that a trailing comma yields one more, empty entry, which
  // marks the line malformed.
  for (std::size_t from = tab + 1, to; from <= text.size(); from = to + 1) {
    to = text.find(',', from);
    if (to == std::string::npos) to = text.size();
    std::string entry = text.substr(from, to - from);
    std::size_t colon = entry.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
      line.well_formed = false;
    } else {
      line.entries.push_back({entry.substr(colon + 1), entry.substr(0, colon)});
    }
  }
  return line;
}

// Splits `out` at newlines; a text after the last newline is `rest`.
std::vector<std::string> lines_of(const std::string& out, std::string& rest) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t stop; (stop = out.find('\n', start)) != std::string::npos; start = stop + 1) {
    lines.push_back(out.substr(start, stop - start));
  }
  rest = out.substr(start);
  return lines;
}

// Ids compare as numbers; they are unsigned decimals without leading zeros.
bool id_less(const std::string& a, const std::string& b) {
  // The shorter number is the smaller, so 9 sorts before 10, which plain text order would reverse.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool entry_less(const Entry& a, const Entry& b) { return id_less(a.id, b.id); }

}  // namespace

std::string canonical_sim_output(const std::string& out) {
  std::string rest;
  std::vector<std::pair<std::string, std::string>> lines;  // id, canonical line
  for (const std::string& text : lines_of(out, rest)) {
    Line line = parse_line(text);
    if (!line.well_formed) {
      lines.emplace_back(text, text + "\n");
      continue;
    }
    std::vector<Entry>& entries = line.entries;
    auto last_run = entries.begin();
    for (auto run = entries.begin(); run != entries.end();) {
      // Equal scores as numbers: 0 and -0 are one run too.
      auto stop = std::find_if(run, entries.end(), [&](const Entry& e) {
        // Comparing the text first keeps neighbouring entries spelled nan in one run, since NaN
        // never equals itself as a number.
        return e.score != run->score &&
               std::strtod(e.score.c_str(), nullptr) != std::strtod(run->score.c_str(), nullptr);
      });
      std::sort(run, stop, entry_less);
      last_run = run;
      run = stop;
    }
    // A full list may have been cut inside its last run of equal scores, where the choice of ids
    // is arbitrary. Those ids become ?, while their number and scores still count in a comparison.
    if (entries.size() == kMaxEntries) {
      for (auto e = last_run; e != entries.end(); ++e) e->id.assign(1, '?');
    }
    std::string canonical = line.id + "\t";
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (k > 0) canonical += ',';
      canonical += entries[k].id + ":" + entries[k].score;
    }
    lines.emplace_back(line.id, canonical + "\n");
  }
  // Stable, so lines with the same id keep the order they had in the output.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return id_less(a.first, b.first); });
  std::string text;
  for (const auto& [id, line] : lines) text += line;
  return text + rest;
}

// Empty when no check fails; otherwise one line per fault, and one line of output can cause
// several.
std::string sim_output_faults(const std::string& out) {
  std::string faults;
  std::string rest;
  std::set<std::string> items;
  for (const std::string& text : lines_of(out, rest)) {
    Line line = parse_line(text);
    auto fault = [&](const std::string& what) { faults += what + ": " + text + "\n"; };
    if (!line.well_formed) {
      fault("malformed line");
      continue;
    }
    if (!items.insert(line.id).second) fault("item written twice");
    if (line.entries.size() > kMaxEntries) fault("more than 300 entries");
    std::set<std::string> neighbours;
    // Infinity lets the first score be anything, NaN included.
    double previous = INFINITY;
    for (const Entry& entry : line.entries) {
      if (entry.id == line.id) fault("item is its own neighbour " + entry.id);
      if (!neighbours.insert(entry.id).second) fault("repeated neighbour " + entry.id);
      double score = std::strtod(entry.score.c_str(), nullptr);
      // Non-increasing, with NaN after every number.
      if (std::isnan(previous) ? !std::isnan(score) : score > previous) {
        fault("scores out of order at " + entry.id);
      }
      // Set after a fault too: 0.9, 0.5, 0.7, 0.6 is reported at 0.7 alone.
      previous = score;
    }
  }
  if (!rest.empty()) faults += "partial last line: " + rest + "\n";
  return faults;
}

std::string pairweave_report(const std::map<int, int>& lengths) {
  return report(" print stats info of sim matrix... ", lengths);
}

std::string cotally_report(const std::map<int, int>& lengths) {
  return report(" print staits info of sim matrix... ", lengths);
}
