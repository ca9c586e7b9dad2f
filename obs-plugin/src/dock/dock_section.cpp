// A collapsible section: a flat arrow button over a body that it shows and
// hides. Sections start closed and their open state is not kept.
#include "dock/kestrune_dock.hpp"
#include "dock/section_toggle.hpp"

#include <QBoxLayout>
#include <QToolButton>

QWidget* KestruneDock::addSection(QBoxLayout* into, const QString& title, const QString& name,
                                  QObject* context) {
    auto* toggle = new kestrune::SectionToggle(this);
    toggle->setObjectName(name + QStringLiteral("Toggle"));
    toggle->setText(title);
    toggle->setCheckable(true);
    toggle->setChecked(false);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setAutoRaise(true);

    auto* body = new QWidget(this);
    body->setObjectName(name);
    body->hide();

    connect(toggle, &QToolButton::toggled, context, [toggle, body](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        body->setVisible(open);
    });

    into->addWidget(toggle, 0);
    into->addWidget(body, 0);
    return body;
}
