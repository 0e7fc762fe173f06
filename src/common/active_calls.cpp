/*
 * Counts the calls in flight on an object and lets its owner shut them out, cut them short and
 * wait for them. enter() records the calling thread in a shared State, and the destructor of the
 * returned Call removes that entry and wakes close().
 */
#include "common/active_calls.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace orvek {

struct ActiveCalls::State {
    std::mutex mutex;
    std::condition_variable left;
    std::vector<std::thread::id> callers; // one entry per call in flight; guarded by mutex
    bool closed = false;
    std::stop_source stop;
};

ActiveCalls::Call::Call(std::shared_ptr<State> state, std::thread::id thread)
    : m_state(std::move(state)), m_thread(thread)
{
}

ActiveCalls::Call::~Call()
{
    // Null after a move, or when enter() refused the call: there is no entry to remove.
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    auto& callers = m_state->callers;
    // A thread that entered twice has two equal entries; one is removed per Call, so the count
    // stays right.
    callers.erase(std::find(callers.begin(), callers.end(), m_thread));
    m_state->left.notify_all();
}

ActiveCalls::ActiveCalls() : m_state(std::make_shared<State>()) {}

ActiveCalls::~ActiveCalls() { close(); }

ActiveCalls::Call ActiveCalls::enter() const
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed)
        return Call(nullptr, {});
    m_state->callers.push_back(std::this_thread::get_id());
    return Call(m_state, std::this_thread::get_id());
}

std::stop_token ActiveCalls::token() const { return m_state->stop.get_token(); }

void ActiveCalls::cancel() { m_state->stop.request_stop(); }

void ActiveCalls::close()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }
    m_state->stop.request_stop(); // outside the lock: stop callbacks run here
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_state->mutex);
    // Nested calls on the closing thread leave several entries equal to self, hence the test on
    // each entry rather than for an empty list.
    m_state->left.wait(lock, [&] {
        return std::all_of(m_state->callers.begin(), m_state->callers.end(),
                            [&](std::thread::id id) { return id == self; });
    });
}

} // namespace orvek
