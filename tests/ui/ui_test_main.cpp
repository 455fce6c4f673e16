// Test main of the toolkit tests: a temporary home, Qt's offscreen platform
// (no display needed) and the test pictures.
#include "support/temp_home.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    vexil::test::TempHome processHome;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Q_INIT_RESOURCE(ui_test_pictures);
    return RUN_ALL_TESTS();
}
