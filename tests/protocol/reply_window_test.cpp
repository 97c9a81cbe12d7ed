// Each instance has its own reply window: a command outstanding on one
// instance neither closes nor opens the window of another.
#include "core/ftdi.h"
#include "protocol/reply_window.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tessavo::Awaited;
using tessavo::storeIfAwaited;

TEST(ReplyWindow, EachInstanceHasItsOwn)
{
    FTDI a(std::shared_ptr<tessavo::Driver>(tessavo::makeNoDeviceDriver()));
    FTDI b(std::shared_ptr<tessavo::Driver>(tessavo::makeNoDeviceDriver()));
    int stored = 0;
    // Counts the calls that really run the callback, so a refusal that still stored would show in
    // the final total.
    const auto store = [&stored] { ++stored; };
    {
        tessavo::ReplyWindow pages(a, Awaited::Pages);
        {
            // The inner scope ends b's window while a's is still open, so both its opening and its
            // closing are checked against a.
            tessavo::ReplyWindow data(b, Awaited::Data);
            EXPECT_TRUE(storeIfAwaited(a, Awaited::Pages, store)) << "b's window closed a's";
            EXPECT_TRUE(storeIfAwaited(b, Awaited::Data, store));
            // The kind must match as well as the instance: b awaits Data, so Pages is refused
            // although a awaits it.
            EXPECT_FALSE(storeIfAwaited(b, Awaited::Pages, store));
            EXPECT_FALSE(storeIfAwaited(a, Awaited::Data, store));
        }
        EXPECT_TRUE(storeIfAwaited(a, Awaited::Pages, store)) << "b's window's end closed a's";
        EXPECT_FALSE(storeIfAwaited(b, Awaited::Data, store));
    }
    EXPECT_FALSE(storeIfAwaited(a, Awaited::Pages, store));
    // Three accepted calls, a's Pages twice and b's Data once; the four refused ones added
    // nothing.
    EXPECT_EQ(stored, 3);
}

}  // namespace
