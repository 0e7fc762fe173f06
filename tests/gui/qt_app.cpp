/*
 * Keeps one QApplication alive for the whole test binary and lets tests read, answer and close
 * message boxes without a user. A dialog is described before it is closed, since closing may
 * destroy it, and the description holds copies of its texts. The functions that close something
 * end in settle(), so deletions they caused are carried out before they return.
 */
#include "qt_app.h"

#include <cstdlib>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>

namespace orvek::test {
namespace {

// One application per binary: Qt does not take a second one after the first is gone.
class QtApplication : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A run may choose a real display (QT_QPA_PLATFORM=xcb) to watch the tests.
        if (!std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        m_app = new QApplication(m_argc, m_argv);
        // The windows under test come and go; the application stays.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override
    {
        // Windows are closed while the application still exists to deliver their events.
        closeAllWindows();
        delete m_app;
    }

private:
    // QApplication keeps using argc and argv after its constructor, so they are members that
    // outlive m_app.
    int m_argc = 1;
    char m_name[9] = "test_gui";
    char* m_argv[2] = {m_name, nullptr};
    QApplication* m_app = nullptr;
};

// Registered during static initialisation, before main runs; GoogleTest takes ownership and
// deletes the environment.
[[maybe_unused]] ::testing::Environment* const kApp = ::testing::AddGlobalTestEnvironment(new QtApplication);

ShownDialog describe(QMessageBox* box)
{
    return {box->windowTitle().toStdString(), box->text().toStdString(),
            box->parentWidget() ? box->parentWidget()->window() : nullptr};
}

} // namespace

void settle()
{
    QCoreApplication::processEvents();
    // processEvents() leaves deleteLater() requests pending when no event loop is running, so they
    // are sent explicitly. The second pass handles events posted by the destruction.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

std::vector<QMessageBox*> openDialogs()
{
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes.push_back(box);
    return boxes;
}

ShownDialog answerDialog(QMessageBox::StandardButton button)
{
    auto boxes = openDialogs();
    EXPECT_EQ(boxes.size(), 1u);
    if (boxes.empty())
        return {};
    ShownDialog shown = describe(boxes.front());
    QAbstractButton* b = boxes.front()->button(button);
    EXPECT_NE(b, nullptr) << "the dialog has no such button: " << shown.text;
    // Without the button the box is still closed, so it does not turn up in the next
    // openDialogs().
    if (b)
        b->click();
    else
        boxes.front()->reject();
    settle();
    return shown;
}

std::vector<ShownDialog> dismissDialogs()
{
    std::vector<ShownDialog> shown;
    for (QMessageBox* box : openDialogs()) {
        shown.push_back(describe(box));
        box->reject();
    }
    settle();
    return shown;
}

void closeAllWindows()
{
    dismissDialogs();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible())
            w->close();
    settle();
}

} // namespace orvek::test
