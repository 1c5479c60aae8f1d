// CLI11, the command-line parser, for every file of this package. Its help formatter builds usage
// text with string joins that GCC 12's optimiser, once they are inlined into a caller, misreads as
// overlapping copies (-Wrestrict, a false warning): silenced for the library's own code only.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <CLI/CLI.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
