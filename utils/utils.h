// Routines shared by pairweave and cotally: run log, record reader,
// similarity list writer.
#ifndef UTILS_UTILS_H_
#define UTILS_UTILS_H_

#include "utils/decoded_records.h"
#include "utils/id_index.h"
#include "utils/id_texts.h"
#include "utils/io_error.h"
#include "utils/record_reader.h"
#include "utils/run_log.h"
#include "utils/sim_writer.h"
#include "utils/types.h"
#include "utils/workers.h"

#endif  // UTILS_UTILS_H_
