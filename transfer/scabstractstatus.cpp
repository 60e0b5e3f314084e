#include "transfer/scabstractstatus.h"

#include <QApplication>
#include <QMainWindow>
#include <QScreen>

#include "transfer/scprotocol.h"

TScAbstractStatus::TScAbstractStatus(QObject* parent) : QObject(parent) {}

TScAbstractStatus::~TScAbstractStatus() = default;

void TScAbstractStatus::SetProtocol(TScCustomProtocol* protocol) { m_protocol = protocol; }

TScCustomProtocol* TScAbstractStatus::Protocol() const {
    return static_cast<TScCustomProtocol*>(m_protocol.data());
}

void TScAbstractStatus::SetPosition(TPosition position) {
    m_position = position;
    if (m_display)
        ApplyToDisplay();
}

void TScAbstractStatus::SetCtl3D(bool on) {
    m_ctl3D = on;
    if (m_display)
        ApplyToDisplay();
}

void TScAbstractStatus::SetVisible(bool on) {
    m_visible = on;
    if (m_display)
        ApplyToDisplay();
}

void TScAbstractStatus::SetCaption(const QString& caption) {
    m_caption = caption;
    if (m_display)
        ApplyToDisplay();
}

void TScAbstractStatus::Show() {
    m_visible = true;
    if (m_display)
        ApplyToDisplay();
}

void TScAbstractStatus::SetDisplay(QWidget* form) { m_display = form; }

void TScAbstractStatus::ApplyToDisplay() {
    if (!m_display)
        return;
    m_display->setWindowTitle(m_caption);
    if (m_visible && !m_display->isVisible()) {
        PlaceDisplay();
        m_display->show();
    } else if (!m_visible && m_display->isVisible()) {
        m_display->hide();
    }
}

void TScAbstractStatus::PlaceDisplay() {
    if (!m_display)
        return;
    QRect area;
    switch (m_position) {
    case TPosition::poDesigned:
    case TPosition::poDefault:
    case TPosition::poDefaultPosOnly:
    case TPosition::poDefaultSizeOnly:
        return;
    case TPosition::poScreenCenter:
    case TPosition::poDesktopCenter:
        if (QScreen* screen = m_display->screen())
            area = screen->availableGeometry();
        break;
    case TPosition::poMainFormCenter:
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMainWindow*>(top) && top->isVisible()) {
                area = top->frameGeometry();
                break;
            }
        }
        break;
    case TPosition::poOwnerFormCenter:
        if (QWidget* owner = m_display->parentWidget())
            area = owner->window()->frameGeometry();
        break;
    }
    if (area.isNull())
        return;
    QRect frame = m_display->frameGeometry();
    frame.moveCenter(area.center());
    m_display->move(frame.topLeft());
}
