// Similarity lines made in numbered chunks on several threads and written
// out in chunk order.
#ifndef UTILS_OUTPUT_LINE_CHUNKS_H_
#define UTILS_OUTPUT_LINE_CHUNKS_H_

#include <cstddef>
#include <functional>

#include "utils/output/sim_writer.h"

// Appends the lines of chunk `chunk` to `lines`, which comes empty (with
// the room of an earlier chunk's lines).
using LineChunkMaker = std::function<void(std::size_t chunk, SimLines& lines)>;

// Calls make_maker() once per thread (at most `threads`, fewer when no
// more can be started) and that thread's maker for each of the chunks in
// [0, chunks), and writes the chunks' lines to writer.fd in chunk order,
// counting them in writer.histogram; at most `ahead` chunks are made and
// not yet written. To a regular file not opened for appending, the
// threads that made the chunks write them at their offsets (a chunk's is
// known once those before it are made; two threads write at a time), and
// the file offset is left after the last line as writing in order does; to
// anything else one thread at a time writes the chunks in order (as
// write_sim_lines). A failed write (IoError) or a maker's exception stops
// all and is rethrown; the file then keeps the whole lines written before
// the first gap, as it does when a stopping signal ends the run.
void write_line_chunks(SimRowWriter& writer, std::size_t chunks, int threads, std::size_t ahead,
                       const std::function<LineChunkMaker()>& make_maker);

#endif  // UTILS_OUTPUT_LINE_CHUNKS_H_
