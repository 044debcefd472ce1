/*
 * Checks that a QCoreApplication exists by the time the tests run.
 */
#include <QCoreApplication>
#include <gtest/gtest.h>

TEST(Runner, HasApplicationObject)
{
    EXPECT_NE(QCoreApplication::instance(), nullptr);
}
