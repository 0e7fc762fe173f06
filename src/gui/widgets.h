// The desktop's building blocks in its own terms (importance, padded boxes, forms, dialogs),
// each mapped onto Qt Widgets here and nowhere else, so that a window's code reads as its layout:
// rows, boxes and captions rather than widget plumbing.
// UI thread only.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include <QString>

class QBoxLayout;
class QFormLayout;
class QFrame;
class QGridLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QWidget;

namespace orvek::gui {

inline QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Medium is a standard button, low a flat one, high the window's default (primary) button.
enum class Importance { Low, Medium, High };
QPushButton* makeButton(const QString& text, Importance importance = Importance::Medium);

struct TextStyle {
    bool bold = false;
    bool italic = false;
    bool monospace = false;
    bool centred = false;
    bool wrapped = false; // at word boundaries
};
QLabel* makeLabel(const QString& text, TextStyle style = {});

// A single-line entry; masked entries show dots and refuse to be copied from.
QLineEdit* makeEntry(const QString& placeholder, bool masked = false);

QFrame* makeSeparator();

// A vertical box; padded adds the toolkit's standard margin around it.
QBoxLayout* vbox(bool padded = false);
QBoxLayout* hbox(bool padded = false);
// Two equal columns, filled row by row.
QGridLayout* gridOfTwo(std::initializer_list<QWidget*> cells);
// Label and entry per row.
QFormLayout* form();
// A widget that holds a layout (for tabs, splits and scrolling areas).
QWidget* container(QLayout* layout);
QTabWidget* tabsAtTop();

// Sizes a top-level window and centres it on its screen.
void sizeAndCentre(QWidget* window, int width, int height);

// An error dialog over parent's window; it does not block the caller.
void showError(QWidget* parent, const QString& message);
// A confirmation over parent's window with the toolkit's confirm and dismiss buttons; answer
// gets true for confirm, false for dismiss or a closed dialog. It does not block the caller.
void showConfirm(QWidget* parent, const QString& title, const QString& message, std::function<void(bool)> answer);

} // namespace orvek::gui
