#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Korvane"));
    window.setMinimumSize(640, 480);
    window.resize(760, 560);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    window.show();
    return QApplication::exec();
}
