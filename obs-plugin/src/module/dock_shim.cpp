#include "module/dock_shim.hpp"

#if LIBOBS_API_MAJOR_VER < 30

#include <QDockWidget>
#include <QMainWindow>

bool obs_frontend_add_dock_by_id(const char* id, const char* title, void* widget) {
    auto* main = static_cast<QMainWindow*>(obs_frontend_get_main_window());
    auto* content = static_cast<QWidget*>(widget);
    auto* frame = new QDockWidget(main);
    frame->setObjectName(QString::fromUtf8(id));
    frame->setWindowTitle(QString::fromUtf8(title));
    frame->setWidget(content);
    if (obs_frontend_add_dock(frame) == nullptr) {
        content->setParent(main);
        delete frame;
        return false;
    }
    // As OBS 30 places a new dock: floating and hidden until the user picks it
    // from the Docks menu; OBS's saved layout places it from then on.
    main->addDockWidget(Qt::RightDockWidgetArea, frame);
    frame->setFloating(true);
    frame->hide();
    return true;
}

#endif
