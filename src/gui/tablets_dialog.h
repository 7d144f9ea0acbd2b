#pragma once
// Paired tablets in the window: the row under the link (the "Paired tablets" button and the
// note that an unpaired tablet tried), the list dialog with "Forget" and "Forget all", and the
// pairing code in the link the window shows.

#include <string>

class QDialog;
class QLabel;
class QPushButton;
class QTableWidget;

namespace zolt {

class MainWindow;
class Pairing;
class runtime;

// The link as a tablet must open it: with the pairing code while pairing is on.
std::string linkForTablet(const runtime* rt, const std::string& link);
// A new pairing code: every QR window shown gets a fresh one.
void renewPairingCode(const runtime* rt);

// Adds the tablets row under the link row and connects the pairing's notices to the window
// (a used code refreshes the link, a refused tablet shows the note). Call once, before the
// event loop runs.
void installTablets(MainWindow& w);

// The row's controls, for tests; null before installTablets.
struct TabletsRow {
    QPushButton* button = nullptr;
    QLabel* note = nullptr;
};
TabletsRow tabletsRow(MainWindow& w);

// Opens the paired tablets list owned by the window and runs it modally.
void showTablets(MainWindow& w);

// The open list dialog, if any (tests drive it).
QDialog* openTabletsDialog(MainWindow& w);

}  // namespace zolt
