#pragma once
// Calls handed from a background task to a window's thread.

#include <QMetaObject>
#include <QObject>

#include <functional>

namespace zolt {

// Queues `fn` on the thread of `target`. If `target` is destroyed first, Qt drops the call
// with it; an exception thrown by `fn` is swallowed, so a late reply never takes a window
// down.
inline void queueGuarded(QObject* target, std::function<void()> fn) {
    QMetaObject::invokeMethod(
        target,
        [fn = std::move(fn)] {
            try {
                fn();
            } catch (...) {
            }
        },
        Qt::QueuedConnection);
}

}  // namespace zolt
