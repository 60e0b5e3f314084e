#include "transfer/scprotocolstatus.h"

#include <utility>

TScProtocolStatus::TScProtocolStatus(QObject* parent, TStatusFormMaker makeForm)
    : TScAbstractStatus(parent), m_makeForm(std::move(makeForm)) {
    CreateDisplay();
}

TScProtocolStatus::~TScProtocolStatus() {
    DestroyDisplay();
}

void TScProtocolStatus::CreateDisplay() {
    TStatusForm* form = m_makeForm ? m_makeForm(parent()) : nullptr;
    if (!form)
        return;
    form->SetProtocol(Protocol());
    // The display takes the form's own caption as its default; the form starts hidden.
    const QString caption = form->Caption();
    SetDisplay(form);
    SetCaption(caption);
    SetVisible(false);
}

void TScProtocolStatus::DestroyDisplay() {
    // The form may already be gone with its parent window.
    delete Display();
    SetDisplay(nullptr);
}

void TScProtocolStatus::UpdateDisplay(bool First, bool Last) {
    TStatusForm* form = Form();
    if (!form)
        return;
    if (First) {
        form->SetProtocol(Protocol());
        form->StartMeasuring();
        Show();
    }
    if (Last) {
        SetVisible(false);
        return;
    }
    form->Refresh();
}
