// Drives a modal dialog from inside its own event loop.
#pragma once

#include <QTimer>
#include <QWidget>

#include <functional>

namespace modal {

// Runs action once the widget is on screen, so that it acts on the running modal
// loop. A widget that goes without being shown takes the pending action with it.
inline void whenShown(QWidget *widget, std::function<void()> action)
{
    auto *timer = new QTimer(widget);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, widget, action] {
        if (!widget->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        action();
    });
    timer->start();
}

} // namespace modal
