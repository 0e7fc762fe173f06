// UiTarget: a UI object as threads that may outlive it see it. The owner clears it in its
// destructor; a post after that is dropped instead of reaching a destroyed object.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <QObject>

#include "gui/ui_post.h"

namespace orvek::gui {

class UiTarget {
public:
    explicit UiTarget(QObject* object) : m_object(object) {}

    static std::shared_ptr<UiTarget> make(QObject* object) { return std::make_shared<UiTarget>(object); }

    // Any thread. The lock keeps the object alive while the step is queued; Qt drops the step if
    // the object is destroyed before it runs.
    template <class F>
    void post(F fn)
    {
        std::lock_guard lock(m_mu);
        if (m_object)
            postToUi(m_object, std::move(fn));
    }

    // UI thread, from the owner's destructor.
    void clear()
    {
        std::lock_guard lock(m_mu);
        m_object = nullptr;
    }

private:
    std::mutex m_mu;
    QObject* m_object; // guarded by m_mu
};

} // namespace orvek::gui
