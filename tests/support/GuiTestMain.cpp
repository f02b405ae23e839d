// Runs the GoogleTest suite inside a juce::JUCEApplication: the tests run on a thread of their own
// so that the message loop stays free, as it is in the product.
#include "tests/support/ApplicationHost.h"

#include <gtest/gtest.h>

int main (int argc, char* argv[])
{
    testing::InitGoogleTest (&argc, argv);
    return GuiTest::runInsideApplication (argc, (const char**) argv, [] { return RUN_ALL_TESTS(); });
}
