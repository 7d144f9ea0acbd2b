// The floor of the window benchmarks: a Qt Widgets program that opens one empty window.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.setWindowTitle("minimal window");
    w.resize(1040, 640);
    w.show();
    return QApplication::exec();
}
