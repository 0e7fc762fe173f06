// postToUi: the one way for any thread to have a step run on the UI thread.
#pragma once

#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

namespace orvek::gui {

// Runs fn later on target's thread; Qt drops it when target is destroyed first. Any thread.
// Never blocking-queued: the UI thread may be joining the caller.
template <class F>
void postToUi(QObject* target, F fn)
{
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

// Runs fn later on the UI thread, for steps that belong to no particular widget.
template <class F>
void postToUi(F fn)
{
    postToUi(QCoreApplication::instance(), std::move(fn));
}

// Ends the application's event loop. Not QCoreApplication::quit(), which in Qt 6 first asks every
// window to close and gives up when one declines, as the main window does (it only hides).
inline void quitApplication()
{
    QCoreApplication::exit(0);
}

} // namespace orvek::gui
