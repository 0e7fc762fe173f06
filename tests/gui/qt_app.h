// What the desktop tests share: one QApplication for the binary (off screen unless the run
// says otherwise), finding widgets by name, and answering the dialogs the windows open.
#pragma once

#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include "support/live_fakes.h"

namespace orvek::test {

// The named child of root; fails the test when there is none.
template <class W>
W* child(QWidget* root, const char* name)
{
    W* w = root ? root->findChild<W*>(QString::fromLatin1(name)) : nullptr;
    EXPECT_NE(w, nullptr) << "no widget named " << name;
    return w;
}

// Lets posted events run: deferred deletions and queued calls.
void settle();

// A dialog as the operator saw it.
struct ShownDialog {
    std::string title;
    std::string text;
    QWidget* over = nullptr; // the window it was shown over

    bool operator==(const ShownDialog&) const = default;
};

// The open message boxes, oldest first.
std::vector<QMessageBox*> openDialogs();
// The one open message box (a test failure when there is not exactly one), answered with the
// given button, then gone.
ShownDialog answerDialog(QMessageBox::StandardButton button);
// Every open message box, dismissed; what they said.
std::vector<ShownDialog> dismissDialogs();

// Every top-level window that is still open, closed and deleted.
void closeAllWindows();

} // namespace orvek::test
