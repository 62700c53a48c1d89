// Writing numbers as printf's %g with 6 significant digits, with a fast
// exact path for the magnitudes that similarity lists are made of.
#ifndef UTILS_FLOAT_FORMAT_H_
#define UTILS_FLOAT_FORMAT_H_

// Room that write_general6 needs.
inline constexpr int kGeneral6Size = 32;

// Writes `value` at `at` exactly as "%g" (6 significant digits) would, with
// no terminating NUL, and returns the end. Needs kGeneral6Size bytes of
// room, and may scribble on the room past the end it returns.
char* write_general6(char* at, double value);

#endif  // UTILS_FLOAT_FORMAT_H_
