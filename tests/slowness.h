// How much slower this build runs the code than a plain one (the sanitizers'
// cost), as the build knows it (TESSAVO_TEST_SLOWNESS, tests/CMakeLists.txt).
// A test that scales the library's time-outs down for speed grows its scale
// by it, so that a time-out still outlasts by far what a slowed process on a
// busy machine needs to answer. Faults come by events, never by a time-out
// running short: only the margin grows.
#pragma once

#ifndef TESSAVO_TEST_SLOWNESS
#define TESSAVO_TEST_SLOWNESS 1
#endif

namespace tessavo {

constexpr double kBuildSlowness = TESSAVO_TEST_SLOWNESS;

// The time scale `scale` of a plain build, for this build.
constexpr double testScale(double scale)
{
    return scale * kBuildSlowness;
}

}  // namespace tessavo
