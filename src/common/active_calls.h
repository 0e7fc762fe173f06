// ActiveCalls: the calls in flight on an object that other threads call into, so that its
// destructor can cut them short and wait until they have left.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

namespace orvek {

class ActiveCalls {
    struct State;

public:
    // Held for the length of one call; false when the object is closing and the call must return
    // at once without touching it further.
    class [[nodiscard]] Call {
    public:
        Call(Call&& other) noexcept = default;
        Call& operator=(Call&&) = delete;
        ~Call();
        explicit operator bool() const { return m_state != nullptr; }

    private:
        friend class ActiveCalls;
        Call(std::shared_ptr<State> state, std::thread::id thread);
        std::shared_ptr<State> m_state; // shared: the last caller may leave as the owner goes away
        std::thread::id m_thread;
    };

    ActiveCalls();
    ~ActiveCalls(); // closes
    ActiveCalls(const ActiveCalls&) = delete;
    ActiveCalls& operator=(const ActiveCalls&) = delete;

    // First thing in every entry point: `auto call = m_calls.enter(); if (!call) return ...;`
    Call enter() const;
    // Stopped by cancel() and close(); long work (HTTP transfers) watches it.
    std::stop_token token() const;
    // Stops token(); calls still come in.
    void cancel();
    // Stops token(), lets no new call in and waits until the calls of other threads have left.
    // Calls on the closing thread itself (an owner destroyed from its own callback) cannot leave
    // before it returns and are not waited for.
    void close();

private:
    std::shared_ptr<State> m_state;
};

} // namespace orvek
