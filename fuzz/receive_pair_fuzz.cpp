// The receive fuzzer on two sessions' instances at once: one input, two
// scripts, each session's replies read from its own part (see the end of
// receive_fuzz.cpp).
#define TESSAVO_FUZZ_TWO_SESSIONS
#include "receive_fuzz.cpp"
