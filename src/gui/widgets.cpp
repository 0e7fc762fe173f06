/*
 * Builds preconfigured Qt widgets, layouts and dialogs, so that windows share one look and one set
 * of defaults. The make functions and layout helpers return objects without a parent: the caller
 * owns them until it puts them into a layout or window. The dialogs are the exception, as they
 * open without blocking and delete themselves when closed.
 */
#include "gui/widgets.h"

#include <utility>

#include <QApplication>
#include <QBoxLayout>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTabWidget>
#include <QWidget>

namespace orvek::gui {

QPushButton* makeButton(const QString& text, Importance importance)
{
    // Captions are shown as written: an ampersand is not a shortcut marker.
    auto* button = new QPushButton(QString(text).replace(QLatin1Char('&'), QLatin1String("&&")));
    switch (importance) {
    case Importance::Low:
        button->setFlat(true);
        break;
    case Importance::Medium:
        // Inside a dialog Qt makes push buttons auto-default, and Enter could then press one that
        // was never meant as the primary button.
        button->setAutoDefault(false);
        break;
    case Importance::High:
        button->setDefault(true);
        break;
    }
    return button;
}

QLabel* makeLabel(const QString& text, TextStyle style)
{
    auto* label = new QLabel(text);
    // Text is shown literally, so markup in a name or message is not rendered.
    label->setTextFormat(Qt::PlainText);
    QFont font = style.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : label->font();
    font.setBold(style.bold);
    font.setItalic(style.italic);
    label->setFont(font);
    if (style.centred)
        label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    label->setWordWrap(style.wrapped);
    return label;
}

QLineEdit* makeEntry(const QString& placeholder, bool masked)
{
    auto* entry = new QLineEdit;
    entry->setPlaceholderText(placeholder);
    if (masked)
        entry->setEchoMode(QLineEdit::Password);
    return entry;
}

QFrame* makeSeparator()
{
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

namespace {

QBoxLayout* box(QBoxLayout::Direction direction, bool padded)
{
    auto* layout = new QBoxLayout(direction);
    // A nested layout gets no margins of its own unless it is given them.
    int pad = padded ? QApplication::style()->pixelMetric(QStyle::PM_LayoutLeftMargin) : 0;
    layout->setContentsMargins(pad, pad, pad, pad);
    return layout;
}

} // namespace

QBoxLayout* vbox(bool padded) { return box(QBoxLayout::TopToBottom, padded); }
QBoxLayout* hbox(bool padded) { return box(QBoxLayout::LeftToRight, padded); }

QGridLayout* gridOfTwo(std::initializer_list<QWidget*> cells)
{
    auto* grid = new QGridLayout;
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    int i = 0;
    for (QWidget* cell : cells) {
        // Cell i goes to row i / 2, column i % 2: the third cell (i = 2) starts row 1 at the left.
        // An odd count leaves the last right-hand place empty.
        grid->addWidget(cell, i / 2, i % 2);
        ++i;
    }
    return grid;
}

QFormLayout* form()
{
    auto* layout = new QFormLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    // Entries take the whole width on every style, as they do on macOS.
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return layout;
}

QWidget* container(QLayout* layout)
{
    auto* widget = new QWidget;
    // The widget takes ownership of the layout and becomes the parent of the widgets in it.
    widget->setLayout(layout);
    return widget;
}

QTabWidget* tabsAtTop()
{
    auto* tabs = new QTabWidget;
    tabs->setTabPosition(QTabWidget::North);
    return tabs;
}

void sizeAndCentre(QWidget* window, int width, int height)
{
    window->resize(width, height);
    // Without any screen the window is only resized.
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        QRect frame(QPoint(0, 0), QSize(width, height));
        // The available area leaves out panels and docks. An 800 x 600 window on an area of 1920 x
        // 1040 at the origin gets its top left corner at (560, 220).
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

namespace {

QMessageBox* messageBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& message)
{
    // Attached to the top-level window, whichever widget inside it was passed; a null parent gives
    // a free-standing dialog.
    auto* box = new QMessageBox(icon, title, message, QMessageBox::NoButton, parent ? parent->window() : nullptr);
    box->setTextFormat(Qt::PlainText);
    // Frees the box on closing, so callers must not keep the pointer or delete it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

} // namespace

void showError(QWidget* parent, const QString& message)
{
    QMessageBox* box = messageBox(parent, QMessageBox::Critical, QStringLiteral("Error"), message);
    box->setStandardButtons(QMessageBox::Ok);
    box->open();
}

void showConfirm(QWidget* parent, const QString& title, const QString& message, std::function<void(bool)> answer)
{
    QMessageBox* box = messageBox(parent, QMessageBox::Question, title, message);
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Enter without a deliberate choice dismisses.
    box->setDefaultButton(QMessageBox::No);
    // finished also comes when the dialog is closed or escaped, and whatever is not Yes counts as
    // false. answer is moved into the handler because it runs after showConfirm has returned; it
    // must hold a function, as it is called unchecked.
    QObject::connect(box, &QMessageBox::finished, box,
                     [answer = std::move(answer)](int result) { answer(result == QMessageBox::Yes); });
    box->open();
}

} // namespace orvek::gui
