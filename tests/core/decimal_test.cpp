// Decimals from text read the same under a host's comma locale: the scale
// from the environment, and the reader behind it.
#include "core/clock.h"
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// A locale whose decimal separator is a comma (scripts/setup.sh generates
// cs_CZ.UTF-8), set for one test and restored after it.
class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = std::setlocale(LC_ALL, nullptr);
        for (const char* name : {"cs_CZ.UTF-8", "de_DE.UTF-8", "cs_CZ.utf8", "de_DE.utf8"}) {
            if (std::setlocale(LC_ALL, name) != nullptr && *std::localeconv()->decimal_point == ',')
                return;
        }
        std::setlocale(LC_ALL, saved_.c_str());
        GTEST_SKIP() << "no comma-decimal locale here (scripts/setup.sh generates cs_CZ.UTF-8)";
    }
    void TearDown() override
    {
        std::setlocale(LC_ALL, saved_.c_str());
        ::unsetenv("TESSAVO_TIME_SCALE");
        tessavo::setTimeScale(0);
    }

    std::string saved_;
};

TEST_F(CommaLocale, TimeScaleIsReadWithADot)
{
    ASSERT_EQ(std::strtod("0.1", nullptr), 0.0) << "strtod of this locale reads the dot";
    ::setenv("TESSAVO_TIME_SCALE", "0.1", 1);
    tessavo::setTimeScale(0);  // reads the environment again
    EXPECT_DOUBLE_EQ(tessavo::timeScale(), 0.1);
    // The locale's own form is no number of ours: the default stays.
    ::setenv("TESSAVO_TIME_SCALE", "0,1", 1);
    tessavo::setTimeScale(0);
    EXPECT_DOUBLE_EQ(tessavo::timeScale(), 1.0);
}

TEST_F(CommaLocale, ReaderTakesWhatStrtodTakesInTheCLocale)
{
    struct Row {
        const char* text;
        double value;
        size_t used;  // characters that make the number
    };
    const Row rows[] = {
        {"0.1", 0.1, 3},      {"  +2.5x", 2.5, 6},  {"-1e-2", -0.01, 5}, {"1,6", 1.0, 1},
        {"7.", 7.0, 2},       {".5", 0.5, 2},       {"", 0.0, 0},        {"abc", 0.0, 0},
        {"-", 0.0, 0},        {"1e999", HUGE_VAL, 5}, {"1e-999", 0.0, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const char* end = nullptr;
        EXPECT_EQ(tessavo::readDecimal(row.text, &end), row.value);
        EXPECT_EQ(static_cast<size_t>(end - row.text), row.used);
    }
    EXPECT_TRUE(std::isinf(tessavo::readDecimal("inf")));
    EXPECT_TRUE(std::isnan(tessavo::readDecimal("nan")));
}

}  // namespace
