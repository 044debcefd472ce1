// Test runner: one process for all tests, with a Qt application object so that
// event loops, sockets, timers and widgets work (offscreen).
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork a process that may already run threads (the Qt pool);
    // re-executing the runner is the safe style for that.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
