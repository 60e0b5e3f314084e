#pragma once
// TScTerminal: the terminal view of a session window, a teletype on one serial port.
//
// Principles of operation. Everything visible lives in a TTYScreen (terminal/ttyscreen.h);
// this widget paints it (black background, silver fixed-pitch text, scroll-back on the
// vertical scroll bar) and feeds it bytes. Bytes come from two places and take the same
// path, one at a time and in order: each is handed to the character handler together with
// a replacement text that starts as the byte itself, and the screen then carries out the
// replacement text byte by byte.
//   - The port, while the view is active. The port calls our data listener on its worker
//     thread; the listener only posts a queued call to this widget (at most one
//     outstanding), which reads every waiting byte with CharReady/GetChar, in batches of
//     bounded size, and repaints once per batch. A flood therefore never holds the
//     user-interface thread for long and memory stays bounded by the scroll-back. An
//     inactive view neither reads from nor writes to the port.
//   - WriteChar, from the program. The byte is queued and handled when the view next
//     processes its events, or at once by Update(), which also repaints synchronously
//     (the caller is about to block the user-interface thread).
// Typed keys become bytes (printable text, Enter 13, Backspace 8, Escape 27, Ctrl+letter
// 1..26), pass the key handler, and unless it zeroed them go to the port if it is open;
// nothing is echoed locally. Pasted text (Ctrl+Shift+V, Shift+Insert, context menu) goes
// straight to the port, line ends sent as CR as the Enter key would. Tab and the arrow
// keys are left to focus navigation.
//
// Failures of the port (closed, gone away) never leave the view's own event handling: a
// read stops at the failure and a write is dropped.
//
// Threads. All of this class runs on the user-interface thread; only the listener it
// registers runs on the port's worker thread, and it touches nothing but a small shared
// link guarded by its own mutex, which the view clears before it goes away.
//
// Lifetime. The port must outlive its use here: call SetComPort(nullptr) (or destroy the
// view) before destroying the port.

#include <QAbstractScrollArea>
#include <QFont>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "terminal/ttyscreen.h"

class TScComPort;

class TScTerminal : public QAbstractScrollArea {
    Q_OBJECT
public:
    // c is the byte that arrived; replacement is what will be carried out for it.
    using ProcessCharHandler = std::function<void(std::uint8_t c, std::string& replacement)>;
    // key is the typed byte; set it to 0 to send nothing.
    using KeyPressHandler = std::function<void(std::uint8_t& key)>;

    // Bytes read from the port in one go before the view lets other events run.
    static constexpr std::size_t kReadBatchBytes = 16 * 1024;

    explicit TScTerminal(QWidget* parent = nullptr);
    ~TScTerminal() override;
    TScTerminal(const TScTerminal&) = delete;
    TScTerminal& operator=(const TScTerminal&) = delete;

    void SetComPort(TScComPort* port);
    TScComPort* ComPort() const { return m_port; }
    void SetActive(bool active);
    bool Active() const { return m_active; }

    void SetOnProcessChar(ProcessCharHandler handler) { m_onProcessChar = std::move(handler); }
    void SetOnKeyPress(KeyPressHandler handler) { m_onKeyPress = std::move(handler); }

    // Queues a byte for the character handler; handled at the next event processing.
    void WriteChar(std::uint8_t c);
    // Handles every queued byte now and repaints before returning.
    void Update();
    // Bytes written and not yet handled.
    std::size_t PendingWrites() const { return m_written.size(); }

    // Sends one byte to the port if it is open; a failure is swallowed. For key handlers
    // that send something of their own.
    void SendToPort(std::uint8_t byte);
    // Sends the clipboard's text to the port (only while active).
    void PasteFromClipboard();

    TTYScreen& Screen() { return m_screen; }
    const TTYScreen& Screen() const { return m_screen; }

    // Height of one text line in pixels (the visible rows follow the view's height).
    int LineHeight() const { return m_lineHeight; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct PortLink;

    void Attach();
    void Detach();
    void ReadPort(const std::shared_ptr<PortLink>& link);
    void PostRead(const std::shared_ptr<PortLink>& link);
    bool HandleWritten();
    void HandleByte(std::uint8_t c);
    void TypeBytes(const std::string& bytes);
    void ContentChanged();
    void UpdateScrollBars();

    TTYScreen m_screen;
    TScComPort* m_port = nullptr;
    bool m_active = false;
    std::shared_ptr<PortLink> m_link; // set while attached to the port
    int m_listenerId = -1;

    std::deque<std::uint8_t> m_written;
    bool m_writtenPosted = false;

    ProcessCharHandler m_onProcessChar;
    KeyPressHandler m_onKeyPress;

    QFont m_font;
    int m_lineHeight = 19;
    int m_charWidth = 10;
    int m_ascent = 15;
    std::uint64_t m_droppedSeen = 0;
};
