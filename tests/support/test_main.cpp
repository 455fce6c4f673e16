// Test main shared by the test binaries: the whole binary runs inside one
// temporary home, and each TempHomeTest gets a fresh one on top.
#include "support/temp_home.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vexil::test::TempHome processHome;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
