// The main of the GUI tests: Qt's offscreen platform (on Windows the program's own where the test
// program defines KORVANE_TEST_PROGRAM_PLATFORM), one QApplication with the program's fonts and
// theme, then every test.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>

#include "brand.hpp"

int main(int argc, char** argv) {
#if defined(_WIN32) && defined(KORVANE_TEST_PROGRAM_PLATFORM)
    // The program's platform, whatever the tests' environment says.
    qputenv("QT_QPA_PLATFORM", "windows");
#else
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    if (auto done = korvane::gui::brand::init(app); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
