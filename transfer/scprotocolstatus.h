#pragma once
// TScProtocolStatus: the progress display a transfer component reports to. Its form is a
// TStandardDisplay, created with the component and freed with it.
//
// The transfer component calls UpdateDisplay on the user-interface thread for every status
// report: the first report of a transfer shows the window and starts measuring the
// transfer's rate afresh, the last hides it without a
// refresh (so the final figures are never shown), every other one refreshes the figures
// and repaints at once, because the user-interface thread may be busy until the next
// report.

#include "transfer/scabstractstatus.h"

class TStandardDisplay;

class TScProtocolStatus : public TScAbstractStatus {
    Q_OBJECT
public:
    // parent: the owner; when it is a widget, the progress window stays above its window.
    explicit TScProtocolStatus(QObject* parent = nullptr);
    ~TScProtocolStatus() override;

    void UpdateDisplay(bool First, bool Last) override;

    TStandardDisplay* Form() const;

protected:
    void CreateDisplay() override;
    void DestroyDisplay() override;
};
