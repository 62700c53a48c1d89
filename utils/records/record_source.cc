/*
 * Wraps a descriptor or an in-memory vector as a RecordSource whose `for_each` closure pushes the
 * records through the optional `prep` into `sink`.
 */
#include "utils/records/record_source.h"

RecordSource descriptor_source(int fd, int threads) {
  return {[fd, threads](const DecodedRecordSink& sink, const DecodedRecordPrep& prep) {
            for_each_decoded_record(fd, threads, sink, prep);
          },
          threads, fd, false};
}

RecordSource vector_source(const std::vector<std::vector<ItemScore>>& records) {
  return {[&records](const DecodedRecordSink& sink, const DecodedRecordPrep& prep) {
            std::vector<ItemScore> tokens;
            for (const auto& record : records) {
              if (!prep) {
                sink(record);
                continue;
              }
              // `prep` rewrites tokens in place and the caller's records are const, so it gets a
              // copy.
              tokens = record;
              prep(tokens);
              sink(tokens);
            }
          },
          1, -1, false};
}
