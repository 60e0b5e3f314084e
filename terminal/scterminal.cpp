#include "terminal/scterminal.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>

#include <exception>
#include <mutex>

#include "serial/comport.h"
#include "terminal/oemcharset.h"

namespace {

const QColor kBackground(0, 0, 0);
const QColor kForeground(192, 192, 192); // silver
constexpr int kFontPixels = 19;

bool IsPasteKey(const QKeyEvent& event) {
    const auto mods =
        event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
    return (event.key() == Qt::Key_V && mods == (Qt::ControlModifier | Qt::ShiftModifier)) ||
           (event.key() == Qt::Key_Insert && mods == Qt::ShiftModifier);
}

bool IsNavigationKey(int key) {
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
        return true;
    default:
        return false;
    }
}

// The bytes a key press sends, before the key handler sees them.
std::string TypedBytes(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return "\r";
    case Qt::Key_Backspace:
        return "\b";
    case Qt::Key_Escape:
        return "\x1b";
    default:
        break;
    }
    const auto mods = event.modifiers();
    if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier) && event.key() >= Qt::Key_A &&
        event.key() <= Qt::Key_Z)
        return std::string(1, static_cast<char>(event.key() - Qt::Key_A + 1));
    std::string bytes;
    for (const QChar ch : event.text()) {
        const char16_t code = ch.unicode();
        if (code >= 32 && code != 127 && code <= 255)
            bytes.push_back(static_cast<char>(code));
    }
    return bytes;
}

// Clipboard text as bytes for the line: Latin-1, line ends as CR (what Enter sends).
std::string PastedBytes(const QString& text) {
    std::string bytes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t code = text[i].unicode();
        if (code == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue;
        if (code == u'\n')
            bytes.push_back('\r');
        else if (code <= 255)
            bytes.push_back(static_cast<char>(code));
    }
    return bytes;
}

} // namespace

// Shared with the port's worker thread: the listener posts to `view` only while it is set,
// and at most one read is outstanding at a time.
struct TScTerminal::PortLink {
    std::mutex mutex;
    TScTerminal* view = nullptr;
    bool readPosted = false;
};

TScTerminal::TScTerminal(QWidget* parent) : QAbstractScrollArea(parent) {
    m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_font.setStyleHint(QFont::TypeWriter);
    m_font.setFixedPitch(true);
    m_font.setPixelSize(kFontPixels);
    setFont(m_font);
    const QFontMetrics metrics(m_font);
    m_lineHeight = std::max(metrics.height(), 1);
    m_charWidth = std::max(metrics.horizontalAdvance(QLatin1Char('M')), 1);
    m_ascent = metrics.ascent();

    QPalette pal = viewport()->palette();
    pal.setColor(QPalette::Base, kBackground);
    pal.setColor(QPalette::Window, kBackground);
    pal.setColor(QPalette::Text, kForeground);
    viewport()->setPalette(pal);
    viewport()->setAutoFillBackground(true);
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    m_screen.SetBellHook([] { QApplication::beep(); });
    UpdateScrollBars();
}

TScTerminal::~TScTerminal() {
    Detach();
}

void TScTerminal::SetComPort(TScComPort* port) {
    if (port == m_port)
        return;
    Detach();
    m_port = port;
    if (m_active)
        Attach();
}

void TScTerminal::SetActive(bool active) {
    if (active == m_active)
        return;
    m_active = active;
    if (m_active)
        Attach();
    else
        Detach();
}

void TScTerminal::Attach() {
    if (!m_port || m_link)
        return;
    auto link = std::make_shared<PortLink>();
    link->view = this;
    m_link = link;
    m_listenerId = m_port->AddDataListener([link] {
        const std::lock_guard lock(link->mutex);
        if (link->view)
            link->view->PostRead(link);
    });
    // Bytes that waited while the view was inactive are shown now.
    const std::lock_guard lock(link->mutex);
    PostRead(link);
}

void TScTerminal::Detach() {
    if (!m_link)
        return;
    {
        // Once this returns no listener call can post to this view again; what was
        // posted already is dropped with the view or ignored for a stale link.
        const std::lock_guard lock(m_link->mutex);
        m_link->view = nullptr;
    }
    if (m_port && m_listenerId >= 0)
        m_port->RemoveDataListener(m_listenerId);
    m_listenerId = -1;
    m_link.reset();
}

// Called with the link's mutex held, on the worker thread or the user-interface thread.
void TScTerminal::PostRead(const std::shared_ptr<PortLink>& link) {
    if (link->readPosted)
        return;
    link->readPosted = true;
    QMetaObject::invokeMethod(
        this, [this, link] { ReadPort(link); }, Qt::QueuedConnection);
}

void TScTerminal::ReadPort(const std::shared_ptr<PortLink>& link) {
    {
        const std::lock_guard lock(link->mutex);
        link->readPosted = false;
    }
    if (link != m_link || !m_active || !m_port)
        return;
    std::string batch;
    bool more = false;
    try {
        if (m_port->IsOpen()) {
            while (batch.size() < kReadBatchBytes && m_port->CharReady())
                batch.push_back(static_cast<char>(m_port->GetChar()));
            more = batch.size() >= kReadBatchBytes;
        }
    } catch (const std::exception&) {
        // The port is closed or gone: keep what was read and stop here. A port that
        // comes back calls the listener again.
        more = false;
    }
    HandleWritten();
    for (const char c : batch)
        HandleByte(static_cast<std::uint8_t>(c));
    if (more) {
        const std::lock_guard lock(link->mutex);
        PostRead(link);
    }
    ContentChanged();
}

void TScTerminal::WriteChar(std::uint8_t c) {
    m_written.push_back(c);
    if (m_writtenPosted)
        return;
    m_writtenPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_writtenPosted = false;
            if (HandleWritten())
                ContentChanged();
        },
        Qt::QueuedConnection);
}

void TScTerminal::Update() {
    HandleWritten();
    ContentChanged();
    viewport()->repaint();
}

bool TScTerminal::HandleWritten() {
    if (m_written.empty())
        return false;
    // Taken out first: a handler may write more, which then waits for the next round.
    std::deque<std::uint8_t> bytes;
    bytes.swap(m_written);
    for (const std::uint8_t c : bytes)
        HandleByte(c);
    return true;
}

void TScTerminal::HandleByte(std::uint8_t c) {
    std::string replacement(1, static_cast<char>(c));
    if (m_onProcessChar)
        m_onProcessChar(c, replacement);
    for (const char r : replacement)
        m_screen.CarryOut(static_cast<std::uint8_t>(r));
}

void TScTerminal::SendToPort(std::uint8_t byte) {
    if (!m_port)
        return;
    try {
        if (m_port->IsOpen())
            m_port->PutChar(byte);
    } catch (const std::exception&) {
        // A port that went away takes no more bytes; the technician sees no echo.
    }
}

void TScTerminal::TypeBytes(const std::string& bytes) {
    for (const char b : bytes) {
        auto key = static_cast<std::uint8_t>(b);
        if (m_onKeyPress)
            m_onKeyPress(key);
        if (key != 0)
            SendToPort(key);
    }
    ContentChanged(); // the key handler may have drawn locally
}

void TScTerminal::PasteFromClipboard() {
    if (!m_active)
        return;
    const QClipboard* clipboard = QApplication::clipboard();
    if (!clipboard)
        return;
    for (const char b : PastedBytes(clipboard->text()))
        SendToPort(static_cast<std::uint8_t>(b));
}

void TScTerminal::keyPressEvent(QKeyEvent* event) {
    if (IsNavigationKey(event->key()) || !m_active) {
        event->ignore();
        return;
    }
    if (IsPasteKey(*event)) {
        PasteFromClipboard();
        event->accept();
        return;
    }
    const std::string bytes = TypedBytes(*event);
    if (bytes.empty()) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    event->accept();
    TypeBytes(bytes);
}

void TScTerminal::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* paste = menu.addAction(tr("Paste"));
    const QClipboard* clipboard = QApplication::clipboard();
    paste->setEnabled(m_active && clipboard && !clipboard->text().isEmpty());
    if (menu.exec(event->globalPos()) == paste)
        PasteFromClipboard();
}

void TScTerminal::ContentChanged() {
    UpdateScrollBars();
    viewport()->update();
}

void TScTerminal::UpdateScrollBars() {
    QScrollBar* vertical = verticalScrollBar();
    const int history = static_cast<int>(m_screen.ScrollBackSize());
    const bool atBottom = vertical->value() >= vertical->maximum();
    // Lines dropped from a full scroll-back move a scrolled-back view up with its text.
    const auto dropped = static_cast<int>(m_screen.DroppedLines() - m_droppedSeen);
    m_droppedSeen = m_screen.DroppedLines();
    const int oldValue = vertical->value();
    vertical->setRange(0, history);
    vertical->setPageStep(m_screen.Rows());
    vertical->setSingleStep(1);
    vertical->setValue(atBottom ? history : std::max(oldValue - dropped, 0));

    QScrollBar* horizontal = horizontalScrollBar();
    const int width = m_screen.Columns() * m_charWidth;
    horizontal->setRange(0, std::max(width - viewport()->width(), 0));
    horizontal->setPageStep(viewport()->width());
    horizontal->setSingleStep(m_charWidth);
}

void TScTerminal::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    m_screen.SetRows(std::max(viewport()->height() / m_lineHeight, 1));
    ContentChanged();
}

void TScTerminal::scrollContentsBy(int, int) {
    viewport()->update();
}

void TScTerminal::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.fillRect(viewport()->rect(), kBackground);
    painter.setFont(m_font);
    painter.setPen(kForeground);

    const int history = static_cast<int>(m_screen.ScrollBackSize());
    const int first = verticalScrollBar()->value();
    const int x = -horizontalScrollBar()->value();
    const int shown = viewport()->height() / m_lineHeight + 1;
    for (int i = 0; i < shown; ++i) {
        const int line = first + i;
        const int y = i * m_lineHeight;
        if (line < history) {
            painter.drawText(x, y + m_ascent,
                             OemToQString(m_screen.ScrollBackLine(static_cast<std::size_t>(line))));
            continue;
        }
        const int row = line - history + 1;
        if (row > m_screen.Rows())
            break;
        const std::string& cells = m_screen.RowCells(row);
        const auto end = cells.find_last_not_of(' ');
        if (end != std::string::npos)
            painter.drawText(x, y + m_ascent,
                             OemToQString(std::string_view(cells).substr(0, end + 1)));
        if (row == m_screen.CursorRow()) {
            const int cx = x + (m_screen.CursorColumn() - 1) * m_charWidth;
            painter.fillRect(cx, y + m_lineHeight - 2, m_charWidth, 2, kForeground);
        }
    }
}
