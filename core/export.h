// Marks the names the library exports; everything else stays hidden.
#pragma once

#if defined(_WIN32)
#define TESSAVO_API __declspec(dllexport)
#else
#define TESSAVO_API __attribute__((visibility("default")))
#endif
