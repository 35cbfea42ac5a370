// The overlay's benchmark program; each area adds its own file beside this one.
#include <benchmark/benchmark.h>
