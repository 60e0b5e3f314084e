#include "transfer/scprotocolstatus.h"

#include "transfer/standarddisplay.h"

TScProtocolStatus::TScProtocolStatus(QObject* parent) : TScAbstractStatus(parent) {
    CreateDisplay();
}

TScProtocolStatus::~TScProtocolStatus() {
    DestroyDisplay();
}

TStandardDisplay* TScProtocolStatus::Form() const {
    return static_cast<TStandardDisplay*>(Display());
}

void TScProtocolStatus::CreateDisplay() {
    auto* form = new TStandardDisplay(qobject_cast<QWidget*>(parent()));
    form->SetProtocol(Protocol());
    // The display takes the form's own caption as its default; the form starts hidden.
    const QString caption = form->windowTitle();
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
    TStandardDisplay* form = Form();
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
    form->UpdateValues();
    form->repaint();
}
