// The floor of the window benchmarks: a Qt Widgets program that opens one empty window. With
// the argument "label" the window holds one text label instead, which costs what any window
// with text pays on top of that floor: the font database and one font.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.setWindowTitle("minimal window");
    w.resize(1040, 640);
    if (argc > 1 && std::strcmp(argv[1], "label") == 0)
        (new QVBoxLayout(&w))->addWidget(new QLabel("minimal window", &w));
    w.show();
    return QApplication::exec();
}
