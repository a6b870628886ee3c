// Runs GoogleTest inside the program's own application object, so window
// tests see the same error report and event loop as the program.
#include <gtest/gtest.h>

#include "Application.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    TApplication::SetTitle("Velmora");
    return RUN_ALL_TESTS();
}
