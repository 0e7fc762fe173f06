/*
 * Runs work on threads held in one mutex-guarded list. Each thread raises a flag as it ends, and
 * the next runInBackground call removes the flagged ones, so the list does not grow with finished
 * work.
 */
#include "gui/background.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvek::gui {
namespace {

struct Background {
    std::jthread thread;
    // Shared with the thread, which holds its own reference, so moving the entry within the vector
    // does not disturb it.
    std::shared_ptr<std::atomic<bool>> finished;
};

std::mutex backgroundMu;
std::vector<Background> background; // guarded by backgroundMu

} // namespace

void runInBackground(std::function<void(std::stop_token)> work)
{
    std::lock_guard lock(backgroundMu);
    std::erase_if(background, [](Background& b) { return b.finished->load(); }); // joins them
    auto finished = std::make_shared<std::atomic<bool>>(false);
    background.push_back({std::jthread([work = std::move(work), finished](std::stop_token stop) {
                              work(stop);
                              finished->store(true);
                          }),
                          finished});
}

void joinBackground()
{
    // Joined outside the lock and repeated until empty, since work being joined may itself start
    // more.
    for (;;) {
        std::vector<Background> all;
        {
            std::lock_guard lock(backgroundMu);
            all.swap(background);
        }
        if (all.empty())
            return;
        for (auto& b : all)
            b.thread.request_stop();
        all.clear(); // joins
    }
}

} // namespace orvek::gui
