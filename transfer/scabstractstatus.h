#pragma once
// TScAbstractStatus: base of a progress display bound to a transfer component.
//
// The transfer component (scprotocol.h) calls UpdateDisplay(First, Last) on the
// user-interface thread for every status report of a transfer: the first report of a
// transfer has First set (show the display), the last has Last set (hide it), the others
// refresh the figures, which the display reads from Protocol().
//
// A concrete display builds its form in CreateDisplay(), hands it over with SetDisplay(),
// and frees it in DestroyDisplay(). The form is a TStatusForm: the window itself belongs to
// the desktop, which hands its maker down, so nothing here needs a widget. C++ cannot call a
// derived class's override from the base constructor or destructor, so the concrete class calls
// CreateDisplay() at the end of its constructor and DestroyDisplay() at the start of its
// destructor.
//
// Position, Ctl3D, Visible and Caption are stored here and passed on to the form whenever
// it exists (ApplyToDisplay); a display that keeps its own copies overrides it.
// Everything here runs on the user-interface thread.

#include <QObject>
#include <QPointer>
#include <QString>

class TScCustomProtocol;

// Where the display form appears when shown.
enum class TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter,
};

// The window a display shows a transfer's figures in.
class TStatusForm {
public:
    virtual ~TStatusForm() = default;
    // The form as an object: a display notices when it is gone with its owner.
    virtual QObject* FormObject() = 0;
    virtual void SetProtocol(TScCustomProtocol* protocol) = 0;
    // A new transfer begins: its rate is measured afresh.
    virtual void StartMeasuring() = 0;
    // Reads the figures of the component again and paints them at once.
    virtual void Refresh() = 0;
    virtual QString Caption() const = 0;
    virtual void SetCaption(const QString& caption) = 0;
    virtual bool Shown() const = 0;
    // Moves the form as `position` says (centred on the screen, on the program's main window
    // or on the form's owner; the other positions leave it where it is) and shows it.
    virtual void ShowAt(TPosition position) = 0;
    virtual void HideForm() = 0;
};

class TScAbstractStatus : public QObject {
    Q_OBJECT
public:
    explicit TScAbstractStatus(QObject* parent = nullptr);
    ~TScAbstractStatus() override;

    // First: the first report of a transfer; Last: its last report.
    virtual void UpdateDisplay(bool First, bool Last) = 0;

    // The transfer component whose figures are shown; cleared automatically when that
    // component is destroyed.
    void SetProtocol(TScCustomProtocol* protocol);
    TScCustomProtocol* Protocol() const;

    TPosition Position() const { return m_position; }
    void SetPosition(TPosition position);
    bool Ctl3D() const { return m_ctl3D; }
    void SetCtl3D(bool on);
    bool Visible() const { return m_visible; }
    void SetVisible(bool on);
    QString Caption() const { return m_caption; }
    void SetCaption(const QString& caption);

    // Places the form as Position says and shows it.
    void Show();
    // The display form, or nullptr before CreateDisplay / after DestroyDisplay (or once it
    // went with its owner).
    TStatusForm* Display() const { return m_displayObject ? m_display : nullptr; }

protected:
    virtual void CreateDisplay() = 0;
    virtual void DestroyDisplay() = 0;
    // Called by the concrete class once its form exists (nullptr when it is gone). The
    // base does not own the form.
    void SetDisplay(TStatusForm* form);
    // Passes the stored Position, Visible and Caption to the form (Ctl3D has no meaning
    // for Qt widgets and is only stored).
    virtual void ApplyToDisplay();

private:
    QPointer<QObject> m_protocol; // a TScCustomProtocol
    TStatusForm* m_display = nullptr;
    QPointer<QObject> m_displayObject; // m_display's object: null once the form is gone
    TPosition m_position = TPosition::poScreenCenter;
    bool m_ctl3D = true;
    bool m_visible = false;
    QString m_caption;
};
