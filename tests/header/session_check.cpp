// The same host program compiled as C++.
#include "session_check.c"
