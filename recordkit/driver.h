// recordkit's run: its command line, the command, its exit status.
#ifndef RECORDKIT_DRIVER_H_
#define RECORDKIT_DRIVER_H_

// Runs recordkit on standard input and output. Returns 0 after a complete
// run, 1 after a row or dictionary it cannot read or a failed sort (one
// line on standard error), 2 after a usage error (the problem and the
// usage on standard error). -h and --help print the usage on standard
// output and return 0. IoError and bad_alloc are left to run_guarded.
int run_recordkit(int argc, char** argv);

#endif  // RECORDKIT_DRIVER_H_
