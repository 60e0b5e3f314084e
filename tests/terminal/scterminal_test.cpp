// The terminal view as a widget: on its own for written bytes, and over a pseudo-terminal
// playing the device for reading, typing, pasting, floods and a device that goes away.
#include "terminal/scterminal.h"

#include "app/terminalhandlers.h"
#include "serial/comport.h"
#include "support/pty.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs the event loop for the whole duration whatever happens. Tests use it to show that something
// did not happen in that time. The 10 ms cap on each round keeps the overshoot past the deadline
// small.
void Pump(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Checks the condition before each round, so a condition that is already true returns at once
// without processing anything. On timeout it returns false, so callers can ASSERT on it instead of
// hanging. The 1 ms sleep stops the loop from spinning while the device side is still writing.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Sends a key press to the view; returns whether the view took it.
bool Press(QWidget& view, int key, Qt::KeyboardModifiers mods = Qt::NoModifier,
           const QString& text = {}) {
    // sendEvent delivers the event at once, so the accept flag can be read right after. The tests
    // treat false as the key being left to the parent or to focus handling.
    QKeyEvent event(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&view, &event);
    return event.isAccepted();
}

// Rows are numbered from 1, and RowText drops trailing blanks, so an untouched row reads as empty.
// A non-empty scroll-back also counts as not blank, so text that has scrolled away is still
// caught.
bool ScreenIsBlank(const TTYScreen& screen) {
    for (int row = 1; row <= screen.Rows(); ++row)
        if (!screen.RowText(row).empty())
            return false;
    return screen.ScrollBackSize() == 0;
}

TEST(TerminalView, WrittenBytesWaitForTheNextEventProcessingInOrder) {
    TScTerminal view;
    std::string handled;
    // This handler only records each byte, so the screen gets every byte untranslated.
    view.SetOnProcessChar([&handled](std::uint8_t c, std::string&) { handled.push_back(char(c)); });
    for (const char c : std::string("AB\rC"))
        view.WriteChar(static_cast<std::uint8_t>(c));
    // WriteChar only queues: four bytes wait, and none has reached the handler yet.
    EXPECT_EQ(view.PendingWrites(), 4u);
    EXPECT_EQ(handled, "");
    // One round of event processing drains the whole queue, in the order the bytes were written.
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, "AB\rC");
    EXPECT_EQ(view.PendingWrites(), 0u);
    // "AB" is written, CR goes back to column 1, and C lands over A, giving "CB".
    EXPECT_EQ(view.Screen().RowText(1), "CB"); // no handler turned CR into a line break
}

TEST(TerminalView, UpdateHandlesWrittenBytesAtOnceThroughTheHandler) {
    TScTerminal view;
    view.resize(800, 400);
    std::uint8_t lastChar = 0;
    std::string handled;
    view.SetOnProcessChar([&](std::uint8_t c, std::string& replacement) {
        handled.push_back(char(c));
        // Each byte goes to the session's emulator, which keeps the previous byte in lastChar
        // between calls.
        ScTTYEmulatorProcessChar(c, replacement, lastChar, view.Screen());
    });
    for (const char c : std::string("OK\r\nAT\x7f"))
        view.WriteChar(static_cast<std::uint8_t>(c));
    view.Update();
    EXPECT_EQ(handled, "OK\r\nAT\x7f");
    EXPECT_EQ(view.Screen().RowText(1), "OK");
    // After OK and CR LF, AT leaves the cursor at column 3 of row 2. The DEL that follows, as the
    // emulator handles it, rubs out the T and steps back to column 2.
    EXPECT_EQ(view.Screen().RowText(2), "A");
    EXPECT_EQ(view.Screen().CursorRow(), 2);
    EXPECT_EQ(view.Screen().CursorColumn(), 2);
    EXPECT_EQ(lastChar, 0x7f);
    // Nothing is left for a later round.
    QCoreApplication::processEvents();
    EXPECT_EQ(handled, "OK\r\nAT\x7f");
}

TEST(TerminalView, VisibleRowsFollowTheHeight) {
    TScTerminal view;
    // The height is twenty lines plus 40 pixels for whatever the view spends outside the text. The
    // bounds 18 to 22 leave room for that either way.
    view.resize(800, 20 * view.LineHeight() + 40);
    view.show();
    EXPECT_GE(view.Screen().Rows(), 18);
    EXPECT_LE(view.Screen().Rows(), 22);
    // The rows follow a resize of a shown view without another show.
    view.resize(800, 5 * view.LineHeight() + 40);
    EXPECT_LE(view.Screen().Rows(), 7);
}

TEST(TerminalView, ScrollBarFollowsNewLinesAndStaysWhereTheUserScrolled) {
    TScTerminal view;
    view.resize(800, 10 * view.LineHeight() + 40);
    // Writes 100 numbered lines to a view about ten rows high, so most of them end up in the
    // scroll-back.
    for (int i = 0; i < 100; ++i)
        for (const char c : std::to_string(i) + "\r\n")
            view.WriteChar(static_cast<std::uint8_t>(c));
    view.Update();
    QScrollBar* bar = view.verticalScrollBar();
    // The bar has one step per scroll-back line, and it sits at the bottom while the user has not
    // moved it.
    EXPECT_EQ(bar->maximum(), static_cast<int>(view.Screen().ScrollBackSize()));
    EXPECT_EQ(bar->value(), bar->maximum());
    // The user scrolls up, and new output must not pull the bar back to the bottom.
    bar->setValue(5);
    for (const char c : std::string("more\r\n"))
        view.WriteChar(static_cast<std::uint8_t>(c));
    view.Update();
    EXPECT_EQ(bar->value(), 5);
}

// A view on COM9, which the settings file maps to a pseudo-terminal; the test plays the
// device on the master side. The handlers are the session window's.
class TerminalOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings file maps COM9 to the slave side. The resolver gives that same path for 9
        // and an empty path for any other number.
        m_dir.WriteFile("nvx.ini", "COM9=" + m_pty.SlavePath() + "\n");
        m_port.SetDeviceResolver([device = m_pty.SlavePath()](int n) { return n == 9 ? device : std::string(); });
        m_port.SetComNumber(9);
        // The port is opened before the view exists, so the view starts with an open port.
        m_port.Open();
        m_view = std::make_unique<TScTerminal>();
        m_view->resize(800, 400);
        m_view->SetComPort(&m_port);
        // Counts every byte that reaches the handler, so tests can wait on m_handled instead of
        // guessing a delay. Each byte then goes to the session's emulator.
        m_view->SetOnProcessChar([this](std::uint8_t c, std::string& replacement) {
            ++m_handled;
            ScTTYEmulatorProcessChar(c, replacement, m_lastChar, m_view->Screen());
        });
        // Keys go through the session's key handler, which sends its bytes to the device through
        // the view.
        m_view->SetOnKeyPress([this](std::uint8_t& key) {
            ScTerminalKeyPress(key, m_view->Screen(),
                               [this](std::uint8_t b) { m_view->SendToPort(b); });
        });
    }

    const TTYScreen& Screen() const { return m_view->Screen(); }

    PtyPair m_pty;
    TempDir m_dir;
    TScComPort m_port;
    // Members are destroyed in reverse order of declaration. The view goes first, then the port,
    // and the pty last, after the port that had its slave side open.
    std::unique_ptr<TScTerminal> m_view; // goes before the port
    // Holds the emulator's memory of the previous byte, shared by every call of the handler.
    std::uint8_t m_lastChar = 0;
    std::size_t m_handled = 0;
};

TEST_F(TerminalOnPty, ActiveViewShowsWhatTheDeviceSends) {
    m_view->SetActive(true);
    ASSERT_TRUE(m_view->Active());
    m_pty.Write("AT\r\r\nOK\r\n");
    // The write is nine bytes, so a count of nine means the whole write was read and handled.
    ASSERT_TRUE(PumpUntil([this] { return m_handled == 9; }));
    // The rows show the echoed AT, one blank row and then OK, with the cursor at the start of row
    // 4 after the last line break.
    EXPECT_EQ(Screen().RowText(1), "AT");
    EXPECT_EQ(Screen().RowText(2), "");
    EXPECT_EQ(Screen().RowText(3), "OK");
    EXPECT_EQ(Screen().CursorRow(), 4);
    EXPECT_EQ(Screen().CursorColumn(), 1);
}

TEST_F(TerminalOnPty, InactiveViewLeavesTheBytesInThePort) {
    m_pty.Write("abc");
    // Waits until the port itself holds all three bytes, so the view had them available to read.
    ASSERT_TRUE(PumpUntil([this] { return m_port.InBuffUsed() == 3; }));
    // Gives a further 100 ms in which an inactive view could have read the bytes. None reached the
    // handler, and the port still holds all three.
    Pump(100ms);
    EXPECT_EQ(m_handled, 0u);
    EXPECT_TRUE(ScreenIsBlank(Screen()));
    EXPECT_EQ(m_port.InBuffUsed(), 3u);

    // Made active, it shows what waited.
    m_view->SetActive(true);
    // Activation alone makes the view read what was waiting, with no new byte from the device.
    ASSERT_TRUE(PumpUntil([this] { return m_handled == 3; }));
    EXPECT_EQ(Screen().RowText(1), "abc");
    EXPECT_EQ(m_port.InBuffUsed(), 0u);
}

TEST_F(TerminalOnPty, DeactivatedViewStopsReading) {
    m_view->SetActive(true);
    m_pty.Write("one");
    ASSERT_TRUE(PumpUntil([this] { return m_handled == 3; }));
    m_view->SetActive(false);
    m_pty.Write("two");
    // The second write waits in the port, and the screen keeps only the first.
    ASSERT_TRUE(PumpUntil([this] { return m_port.InBuffUsed() == 3; }));
    Pump(100ms);
    EXPECT_EQ(Screen().RowText(1), "one");
    EXPECT_EQ(m_port.InBuffUsed(), 3u);
}

// Describes one typed key. name names the case; key, mods and text make the Qt event; sent is the
// exact bytes the device must get.
struct TypedKey {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    std::string sent;
};
// Lets gtest print a parameter by its name instead of its bytes.
void PrintTo(const TypedKey& k, std::ostream* os) {
    *os << k.name;
}

class TerminalTyping : public TerminalOnPty, public ::testing::WithParamInterface<TypedKey> {};

TEST_P(TerminalTyping, KeyReachesTheDeviceWithoutLocalEcho) {
    const TypedKey& k = GetParam();
    m_view->SetActive(true);
    EXPECT_TRUE(Press(*m_view, k.key, k.mods, k.text));
    // Reading exactly the expected count and then draining for 50 ms shows nothing more was sent.
    // The blank screen and column 1 show there was no local echo.
    EXPECT_EQ(m_pty.Read(k.sent.size(), 1s), k.sent);
    EXPECT_EQ(m_pty.Drain(50ms), "");
    EXPECT_TRUE(ScreenIsBlank(Screen()));
    EXPECT_EQ(Screen().CursorColumn(), 1);
}

// The expected bytes show three things. Control letters are sent from the key even with empty text
// (Ctrl+A gives 0x01, Ctrl+Z gives 0x1a). é goes out as the single Latin-1 byte 0xe9, not as
// UTF-8. Keypad Enter is sent like Return.
INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalTyping,
    ::testing::Values(TypedKey{"Letter", Qt::Key_A, Qt::NoModifier, "a", "a"},
                      TypedKey{"ShiftedLetter", Qt::Key_A, Qt::ShiftModifier, "A", "A"},
                      TypedKey{"Digit", Qt::Key_7, Qt::NoModifier, "7", "7"},
                      TypedKey{"Plus", Qt::Key_Plus, Qt::ShiftModifier, "+", "+"},
                      TypedKey{"Space", Qt::Key_Space, Qt::NoModifier, " ", " "},
                      TypedKey{"Latin1Letter", Qt::Key_Eacute, Qt::NoModifier, "\u00e9", "\xe9"},
                      TypedKey{"Return", Qt::Key_Return, Qt::NoModifier, "\r", "\r"},
                      TypedKey{"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier, "\r", "\r"},
                      TypedKey{"Escape", Qt::Key_Escape, Qt::NoModifier, "\x1b", "\x1b"},
                      TypedKey{"CtrlA", Qt::Key_A, Qt::ControlModifier, "", "\x01"},
                      TypedKey{"CtrlC", Qt::Key_C, Qt::ControlModifier, "\x03", "\x03"},
                      TypedKey{"CtrlZ", Qt::Key_Z, Qt::ControlModifier, "", "\x1a"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(TerminalOnPty, BackspaceReachesTheDeviceAsOneByteEight) {
    m_view->SetActive(true);
    m_pty.Write("AB");
    ASSERT_TRUE(PumpUntil([this] { return m_handled == 2; }));
    // One byte 0x08 goes to the device. Locally, B is blanked while the cursor stays at column 3.
    EXPECT_TRUE(Press(*m_view, Qt::Key_Backspace, Qt::NoModifier, "\b"));
    EXPECT_EQ(m_pty.Drain(200ms), "\b");
    EXPECT_EQ(Screen().RowText(1), "A");
    EXPECT_EQ(Screen().CursorColumn(), 3);
}

TEST_F(TerminalOnPty, TabAndArrowKeysAreLeftToFocusNavigation) {
    m_view->SetActive(true);
    // Arrow keys are refused, so Qt can hand them on. Tab and Backtab are pressed only to show
    // that nothing is sent for them.
    for (const int key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down})
        EXPECT_FALSE(Press(*m_view, key)) << "key " << key;
    Press(*m_view, Qt::Key_Tab, Qt::NoModifier, "\t");
    Press(*m_view, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(m_pty.Drain(200ms), "");
}

TEST_F(TerminalOnPty, InactiveViewSendsNoKeys) {
    // An inactive view refuses keys and sends nothing.
    EXPECT_FALSE(Press(*m_view, Qt::Key_A, Qt::NoModifier, "a"));
    EXPECT_FALSE(Press(*m_view, Qt::Key_Backspace, Qt::NoModifier, "\b"));
    EXPECT_EQ(m_pty.Drain(200ms), "");
}

TEST_F(TerminalOnPty, PastedTextGoesToTheDeviceWithEnterForLineEnds) {
    QClipboard* clipboard = QApplication::clipboard();
    ASSERT_NE(clipboard, nullptr);
    clipboard->setText("AT+X\nATI\r\n");
    // Where the clipboard does not keep text, the test cannot run, so it is skipped rather than
    // failed.
    if (clipboard->text() != "AT+X\nATI\r\n")
        GTEST_SKIP() << "no clipboard on this platform";
    m_view->SetActive(true);
    EXPECT_TRUE(Press(*m_view, Qt::Key_Insert, Qt::ShiftModifier));
    // Both the lone LF and the CR LF become one CR, so ten clipboard characters give nine bytes.
    EXPECT_EQ(m_pty.Read(9, 1s), "AT+X\rATI\r");
    // Ctrl+Shift+V pastes the same bytes as Shift+Insert.
    EXPECT_TRUE(Press(*m_view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, "V"));
    EXPECT_EQ(m_pty.Read(9, 1s), "AT+X\rATI\r");
    Pump(50ms);
    // Pasted text is not echoed on the screen.
    EXPECT_TRUE(ScreenIsBlank(Screen()));
}

TEST_F(TerminalOnPty, DeviceThatGoesAwayStaysInsideTheView) {
    m_view->SetActive(true);
    m_pty.Write("hi");
    ASSERT_TRUE(PumpUntil([this] { return m_handled == 2; }));
    // Closing the master makes the device vanish, and the view must keep taking keys.
    m_pty.CloseMaster();
    Pump(200ms);
    EXPECT_TRUE(Press(*m_view, Qt::Key_A, Qt::NoModifier, "a"));
    EXPECT_TRUE(Press(*m_view, Qt::Key_Backspace, Qt::NoModifier, "\b"));
    m_view->Update();
    EXPECT_EQ(Screen().RowText(1), "h"); // the backspace still rubbed out locally

    // A closed port is left alone just the same.
    m_port.Close();
    // With the port closed a key is still accepted, and reactivating reads nothing new. The count
    // stays at the two bytes of "hi".
    EXPECT_TRUE(Press(*m_view, Qt::Key_A, Qt::NoModifier, "a"));
    m_view->SetActive(false);
    m_view->SetActive(true);
    Pump(50ms);
    EXPECT_EQ(m_handled, 2u);
}

TEST_F(TerminalOnPty, FloodIsAbsorbedWithABoundedScrollBack) {
    m_view->SetActive(true);
    std::string flood;
    int lines = 0;
    // Each line is 13 bytes, so the loop stops at 80660 lines and 1048580 bytes, the first size
    // that is not under 1 MiB.
    while (flood.size() < 1024 * 1024) {
        char line[32];
        std::snprintf(line, sizeof line, "line %06d\r\n", lines++);
        flood += line;
    }
    // The device writes from its own thread. Once the pty is full, its write waits for this thread
    // to read.
    std::thread device([this, &flood] { m_pty.Write(flood); });
    // One round of event processing handles at most one read batch, so the window keeps
    // answering however fast the device sends.
    std::size_t largestRound = 0;
    // A 120 s limit makes a stalled reader fail the test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (m_handled < flood.size() && std::chrono::steady_clock::now() < end) {
        const std::size_t before = m_handled;
        QCoreApplication::processEvents();
        // Tracks the largest number of bytes handled in one round of processEvents.
        largestRound = std::max(largestRound, m_handled - before);
        // Sleeps only when a round handled nothing, so a busy stream is not slowed down.
        if (m_handled == before)
            std::this_thread::sleep_for(1ms);
    }
    device.join();
    // Every byte sent reached the handler.
    ASSERT_EQ(m_handled, flood.size());
    EXPECT_LE(largestRound, TScTerminal::kReadBatchBytes);
    EXPECT_GT(largestRound, 0u);

    const TTYScreen& screen = Screen();
    // The scroll-back filled up to its limit and stopped there.
    EXPECT_EQ(screen.ScrollBackSize(), screen.ScrollBackLimit());
    char last[32];
    std::snprintf(last, sizeof last, "line %06d", lines - 1);
    // The final CR LF left the cursor at column 1 of the row below the last line.
    EXPECT_EQ(screen.RowText(screen.CursorRow() - 1), last);
    EXPECT_EQ(screen.CursorColumn(), 1);
    // Every line in the view follows its predecessor: nothing lost or mixed up.
    const int firstKept =
        lines - static_cast<int>(screen.ScrollBackSize()) - (screen.CursorRow() - 1);
    // Samples every 97th scroll-back line rather than each one.
    for (std::size_t i = 0; i < screen.ScrollBackSize(); i += 97) {
        std::snprintf(last, sizeof last, "line %06d", firstKept + static_cast<int>(i));
        EXPECT_EQ(screen.ScrollBackLine(i), last);
    }
}

TEST_F(TerminalOnPty, DestroyingTheViewWhileDataArrivesIsSafe) {
    m_view->SetActive(true);
    std::atomic<bool> stop{false};
    // Writes 512-byte chunks to the master until told to stop, so bytes keep arriving while the
    // view is destroyed.
    std::thread device([this, &stop] {
        const std::string chunk(512, 'x');
        while (!stop) {
            // Non-blocking: once nobody reads, the device just stops getting rid of bytes.
            if (::write(m_pty.MasterFd(), chunk.data(), chunk.size()) < 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    // More than 4096 bytes handled shows the view is reading the stream.
    ASSERT_TRUE(PumpUntil([this] { return m_handled > 4096; }));
    // Destroys the view mid-stream. The pumping after it runs any event already queued, and the
    // test survives only if nothing left behind touches the destroyed view.
    m_view.reset();
    Pump(200ms);
    // The writer stops only after the pumping, so data keeps arriving the whole time.
    stop = true;
    device.join();
}

} // namespace
