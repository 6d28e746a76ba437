// The Qt tests run on the offscreen platform unless a caller chose one (the on-screen
// children run on Xvfb), with one QApplication for the whole process, set up as the program
// sets up its own.
#include "ui/qt/qt_program.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    tandril::configureApplication();
    return RUN_ALL_TESTS();
}
