// The main of the GUI tests: Qt's offscreen platform, one QApplication with the program's fonts
// and theme, then every test.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>

#include "brand.hpp"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    if (auto done = korvane::gui::brand::init(app); !done) {
        std::fprintf(stderr, "%s\n", done.error().c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
