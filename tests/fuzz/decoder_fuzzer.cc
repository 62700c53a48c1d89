// Differential fuzzer of the record decoder alone: every line of the input,
// as the plain reference splits it, goes through the decoder in use and each
// processor variant this machine runs, and is compared with the reference
// of decode_check.h. Without the reader's pipe and thread it runs many times
// faster than the reader's fuzzer, so the long campaigns spend most of their
// executions on the decoding rules and the variants' edges.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/decode_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string data(reinterpret_cast<const char*>(bytes), size);
  for (const std::string& line : decode_check::reference_lines(data)) {
    decode_check::compare_line(line, line);
  }
  return 0;
}
