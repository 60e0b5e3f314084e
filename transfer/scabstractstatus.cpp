/*
 * Keeps a status display's settings and passes them to its form whenever one exists. Each setter,
 * and Show, stores its value and then calls ApplyToDisplay, but only while Display() returns a
 * live form. The form is reached through a guarded pointer to its object, so a form that is
 * destroyed with its owner is no longer touched.
 */
#include "transfer/scabstractstatus.h"

#include "transfer/scprotocol.h"

TScAbstractStatus::TScAbstractStatus(QObject* parent) : QObject(parent) {}

TScAbstractStatus::~TScAbstractStatus() = default;

void TScAbstractStatus::SetProtocol(TScCustomProtocol* protocol) { m_protocol = protocol; }

TScCustomProtocol* TScAbstractStatus::Protocol() const {
    // m_protocol is a guarded pointer, so this returns nullptr once the component is destroyed.
    return static_cast<TScCustomProtocol*>(m_protocol.data());
}

void TScAbstractStatus::SetPosition(TPosition position) {
    m_position = position;
    if (Display())
        ApplyToDisplay();
}

void TScAbstractStatus::SetCtl3D(bool on) {
    m_ctl3D = on;
    if (Display())
        ApplyToDisplay();
}

void TScAbstractStatus::SetVisible(bool on) {
    m_visible = on;
    if (Display())
        ApplyToDisplay();
}

void TScAbstractStatus::SetCaption(const QString& caption) {
    m_caption = caption;
    if (Display())
        ApplyToDisplay();
}

void TScAbstractStatus::Show() {
    m_visible = true;
    if (Display())
        ApplyToDisplay();
}

void TScAbstractStatus::SetDisplay(TStatusForm* form) {
    m_display = form;
    // The guard sits on the form's object rather than on the TStatusForm, so that Display() turns
    // null when the form goes.
    m_displayObject = form ? form->FormObject() : nullptr;
}

void TScAbstractStatus::ApplyToDisplay() {
    TStatusForm* form = Display();
    if (!form)
        return;
    form->SetCaption(m_caption);
    // Visibility changes only when it differs from the form's state, so a repeated apply does not
    // move a form that is already shown.
    if (m_visible && !form->Shown())
        form->ShowAt(m_position);
    else if (!m_visible && form->Shown())
        form->HideForm();
}
