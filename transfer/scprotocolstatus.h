#pragma once
// TScProtocolStatus: the progress display a transfer component reports to. Its form is made
// by the maker it is given (the desktop's progress window), created with the component and
// freed with it; without a maker there is no form and the reports change nothing.
//
// The transfer component calls UpdateDisplay on the user-interface thread for every status
// report: the first report of a transfer shows the window and starts measuring the
// transfer's rate afresh, the last hides it without a
// refresh (so the final figures are never shown), every other one refreshes the figures
// and repaints at once, because the user-interface thread may be busy until the next
// report.

#include <functional>

#include "transfer/scabstractstatus.h"

// Makes the form of a display owned by `owner` (when a widget, the form stays above its
// window); the display frees it.
using TStatusFormMaker = std::function<TStatusForm*(QObject* owner)>;

class TScProtocolStatus : public TScAbstractStatus {
    Q_OBJECT
public:
    // parent: the owner, handed to `makeForm`.
    explicit TScProtocolStatus(QObject* parent = nullptr, TStatusFormMaker makeForm = {});
    ~TScProtocolStatus() override;

    void UpdateDisplay(bool First, bool Last) override;

    TStatusForm* Form() const { return Display(); }

protected:
    void CreateDisplay() override;
    void DestroyDisplay() override;

private:
    TStatusFormMaker m_makeForm;
};
