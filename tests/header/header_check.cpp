// The same host program compiled as C++.
#include "header_check.c"
