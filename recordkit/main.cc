// recordkit: from interaction logs to record lines, and from similarity
// lines back to item names.
#include "recordkit/driver.h"
#include "utils/guarded_main.h"

int main(int argc, char** argv) { return run_guarded(run_recordkit, argc, argv); }
