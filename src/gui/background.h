// Work the desktop hands to a thread of its own (a live window's start, a device listing), so
// the UI thread never waits on a program. The threads are kept here rather than detached:
// joinBackground, at the end of the application, stops and joins them, so none outlives main.
#pragma once

#include <functional>
#include <stop_token>

namespace orvek::gui {

// Any thread. The work should watch its stop token in its waits.
void runInBackground(std::function<void(std::stop_token)> work);

// Stops and joins every background thread, finished or not. Called once the event loop is over.
void joinBackground();

} // namespace orvek::gui
