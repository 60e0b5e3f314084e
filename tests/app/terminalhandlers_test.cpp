// The session window's character and key handlers on the screen model: line ends, form
// feed, delete, and the backspace key.
#include "app/terminalhandlers.h"
#include "terminal/ttyscreen.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Plays the view's part: every byte passes the character handler, then the screen carries
// out the replacement text.
struct Emulated {
    TTYScreen screen;
    // Carried from byte to byte so the handler can tell an LF that follows a CR. Starting at 0
    // makes a first LF count as a lone one, which gets a CR added.
    std::uint8_t lastChar = 0;

    // Each byte starts as its own one-byte replacement. The handler may drop it, widen it or leave
    // it, and only what remains reaches CarryOut. For example, "A\r\nB": the CR becomes "\r\n" and
    // the LF after it becomes "", so there is one break and B lands at row 2, column 2.
    void Feed(const std::string& bytes) {
        for (const char b : bytes) {
            const auto c = static_cast<std::uint8_t>(b);
            std::string replacement(1, b);
            ScTTYEmulatorProcessChar(c, replacement, lastChar, screen);
            for (const char r : replacement)
                screen.CarryOut(static_cast<std::uint8_t>(r));
        }
    }
    // Rows are numbered from 1, so this collects rows 1 to count in order.
    std::vector<std::string> Rows(int count) const {
        std::vector<std::string> rows;
        for (int row = 1; row <= count; ++row)
            rows.push_back(screen.RowText(row));
        return rows;
    }
};

// The name doubles as the gtest test name through the suffix lambda below, so it has to be unique
// and made only of letters, digits and underscores.
struct DisplayCase {
    std::string name;
    std::string prefill; // fed first, then the screen is left as it is
    std::string bytes;
    std::vector<std::string> rows; // rows 1..3 afterwards
    // row and column are the expected cursor position, counted from 1 like the rows.
    int row;
    int column;
};
// gtest calls this when it prints a failing parameter, so a failure shows the case name rather
// than a byte dump.
void PrintTo(const DisplayCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessCharDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ProcessCharDisplay, ShowsTheDeviceOutputAsLines) {
    const DisplayCase& c = GetParam();
    Emulated view;
    // The prefill goes through the same handler, so its last byte is in lastChar when the tested
    // bytes arrive.
    view.Feed(c.prefill);
    view.Feed(c.bytes);
    EXPECT_EQ(view.Rows(3), c.rows);
    EXPECT_EQ(view.screen.CursorRow(), c.row);
    EXPECT_EQ(view.screen.CursorColumn(), c.column);
}

// "A\n\rB" traced: the LF after A becomes "\n\r", one break to column 1. The CR after that LF
// becomes "\r\n", a second break, so B ends up at row 3. With the tab, A sits at column 1, the tab
// reaches column 9, B fills it and the cursor is at column 10.
INSTANTIATE_TEST_SUITE_P(
    LineEnds, ProcessCharDisplay,
    ::testing::Values(
        DisplayCase{"CrLfIsOneBreak", "", "A\r\nB", {"A", "B", ""}, 2, 2},
        DisplayCase{"LoneCrIsOneBreak", "", "A\rB", {"A", "B", ""}, 2, 2},
        DisplayCase{"LoneLfIsOneBreakToTheLeftEdge", "", "AB\nC", {"AB", "C", ""}, 2, 2},
        DisplayCase{"LfCrIsTwoBreaks", "", "A\n\rB", {"A", "", "B"}, 3, 2},
        DisplayCase{"CrCrLfIsTwoBreaks", "", "A\r\r\nB", {"A", "", "B"}, 3, 2},
        DisplayCase{"LfLfIsTwoBreaks", "", "A\n\nB", {"A", "", "B"}, 3, 2},
        DisplayCase{"CrLfCrLfIsTwoBreaks", "", "A\r\n\r\nB", {"A", "", "B"}, 3, 2},
        DisplayCase{"FormFeedClearsAndHomes", "one\r\ntwo\r\nthree", "\f", {"", "", ""}, 1, 1},
        DisplayCase{"TextAfterFormFeedStartsTopLeft", "one\r\ntwo", "\fX", {"X", "", ""}, 1, 2},
        DisplayCase{"DeleteMidLineBlanksLeftOfCursor", "", "ABC\x7f", {"AB", "", ""}, 1, 3},
        DisplayCase{"DeleteThenTextOverwrites", "", "ABC\x7f\x7fZ", {"AZ", "", ""}, 1, 3},
        DisplayCase{"DeleteAtLeftEdgeBlanksColumnOne", "X\b", "\x7f", {"", "", ""}, 1, 1},
        DisplayCase{"DeleteAtLeftEdgeKeepsTheRest", "XY\b\b", "\x7f", {" Y", "", ""}, 1, 1},
        DisplayCase{"TabReachesTheNextStop", "", "A\tB", {"A       B", "", ""}, 1, 10},
        DisplayCase{"BackspaceFromDeviceMovesLeft", "", "AB\bC", {"AC", "", ""}, 1, 3},
        DisplayCase{"BellShowsNothing", "", "A\aB", {"AB", "", ""}, 1, 3}),
    [](const auto& tp) { return tp.param.name; });

// Each remaining code below 32 has to pass through unchanged and leave no mark on the screen: "AB"
// then "C" reads "ABC" on row 1.
TEST(ProcessChar, ControlCodesOtherThanTheTeletypeOnesShowNothing) {
    for (int code = 0; code < 32; ++code) {
        // 7, 8, 9, 10 and 13 act; 12 is the form feed, tested above.
        if (code == 7 || code == 8 || code == 9 || code == 10 || code == 12 || code == 13)
            continue;
        Emulated view;
        view.Feed("AB");
        // Called directly rather than through Feed, so the replacement can be checked before it is
        // carried out.
        std::string replacement(1, static_cast<char>(code));
        ScTTYEmulatorProcessChar(static_cast<std::uint8_t>(code), replacement, view.lastChar,
                                 view.screen);
        EXPECT_EQ(replacement, std::string(1, static_cast<char>(code))) << "code " << code;
        for (const char r : replacement)
            view.screen.CarryOut(static_cast<std::uint8_t>(r));
        view.Feed("C");
        EXPECT_EQ(view.screen.RowText(1), "ABC") << "code " << code;
        EXPECT_EQ(view.screen.CursorRow(), 1) << "code " << code;
    }
}

// lastChar is the byte seen before, c the one arriving, and replacement the text expected to be
// left to carry out.
struct ReplacementCase {
    std::string name;
    std::uint8_t lastChar;
    std::uint8_t c;
    std::string replacement;
};
void PrintTo(const ReplacementCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessCharReplacement : public ::testing::TestWithParam<ReplacementCase> {};

TEST_P(ProcessCharReplacement, LeavesTheTextToCarryOutAndRemembersTheByte) {
    const ReplacementCase& c = GetParam();
    TTYScreen screen;
    // A copy, because the handler overwrites it with c.
    std::uint8_t lastChar = c.lastChar;
    std::string replacement(1, static_cast<char>(c.c));
    ScTTYEmulatorProcessChar(c.c, replacement, lastChar, screen);
    EXPECT_EQ(replacement, c.replacement);
    EXPECT_EQ(lastChar, c.c); // as it arrived, whatever it was replaced by
}

// Form feed and delete come back empty because the handler acts on the screen itself. The NUL case
// needs std::string(1, '\0'), since an empty literal would be an empty string.
INSTANTIATE_TEST_SUITE_P(Bytes, ProcessCharReplacement,
                         ::testing::Values(ReplacementCase{"LfAfterCrDropped", 13, 10, ""},
                                           ReplacementCase{"LfAfterOtherGetsCr", 'A', 10, "\n\r"},
                                           ReplacementCase{"LfAfterLfGetsCr", 10, 10, "\n\r"},
                                           ReplacementCase{"LfFirstGetsCr", 0, 10, "\n\r"},
                                           ReplacementCase{"CrGetsLf", 'A', 13, "\r\n"},
                                           ReplacementCase{"CrAfterCrGetsLf", 13, 13, "\r\n"},
                                           ReplacementCase{"FormFeedEmpty", 'A', 12, ""},
                                           ReplacementCase{"DeleteEmpty", 'A', 127, ""},
                                           ReplacementCase{"PrintableUnchanged", 13, 'x', "x"},
                                           ReplacementCase{"NulUnchanged", 'A', 0,
                                                           std::string(1, '\0')},
                                           ReplacementCase{"HighByteUnchanged", 'A', 0xC4, "\xC4"}),
                         [](const auto& tp) { return tp.param.name; });

// The key handler with a recording port.
struct Keyboard {
    // The send lambda captures this, so a copied or moved Keyboard would still record into the
    // original's sent.
    TTYScreen screen;
    std::vector<std::uint8_t> sent;
    std::function<void(std::uint8_t)> send = [this](std::uint8_t b) { sent.push_back(b); };
};

// After "ABC" the cursor is at column 4. The key handler blanks column 3, yet the cursor stays at
// column 4, and key is set to 0 so the view sends nothing of its own.
TEST(KeyPress, BackspaceSendsOneByteEightAndBlanksLeftOfTheCursor) {
    Keyboard kb;
    for (const char c : std::string("ABC"))
        kb.screen.WriteAtCursor(static_cast<std::uint8_t>(c));
    std::uint8_t key = 8;
    ScTerminalKeyPress(key, kb.screen, kb.send);
    EXPECT_EQ(kb.sent, std::vector<std::uint8_t>{8});
    EXPECT_EQ(key, 0); // the view sends nothing more, in particular no 127
    EXPECT_EQ(kb.screen.RowText(1), "AB");
    EXPECT_EQ(kb.screen.CursorColumn(), 4);
}

// CarryOut(13) puts the cursor at column 1. Backspace there blanks column 1 and leaves the cursor
// at column 2.
TEST(KeyPress, BackspaceAtTheLeftEdgeBlanksColumnOneAndMovesToColumnTwo) {
    Keyboard kb;
    kb.screen.WriteAtCursor('X');
    kb.screen.CarryOut(13);
    std::uint8_t key = 8;
    ScTerminalKeyPress(key, kb.screen, kb.send);
    EXPECT_EQ(kb.sent, std::vector<std::uint8_t>{8});
    EXPECT_EQ(key, 0);
    EXPECT_EQ(kb.screen.RowText(1), "");
    EXPECT_EQ(kb.screen.CursorColumn(), 2);
}

// Delete (127) and CR are included: every key other than 8 comes back unchanged, with nothing sent
// and the screen untouched.
TEST(KeyPress, OtherKeysAreLeftForTheViewToSend) {
    for (const std::uint8_t k : {std::uint8_t{'a'}, std::uint8_t{13}, std::uint8_t{27},
                                 std::uint8_t{127}, std::uint8_t{3}, std::uint8_t{0xE9}}) {
        Keyboard kb;
        kb.screen.WriteAtCursor('Q');
        std::uint8_t key = k;
        ScTerminalKeyPress(key, kb.screen, kb.send);
        EXPECT_EQ(key, k);
        EXPECT_TRUE(kb.sent.empty()) << "key " << int(k);
        EXPECT_EQ(kb.screen.RowText(1), "Q") << "key " << int(k);
        EXPECT_EQ(kb.screen.CursorColumn(), 2) << "key " << int(k);
    }
}

// An empty std::function as the port: the handler must skip the send, since calling it would throw
// std::bad_function_call, yet it still clears key and the cell.
TEST(KeyPress, BackspaceWithoutAPortStillRubsOutLocally) {
    TTYScreen screen;
    screen.WriteAtCursor('A');
    std::uint8_t key = 8;
    ScTerminalKeyPress(key, screen, {});
    EXPECT_EQ(key, 0);
    EXPECT_EQ(screen.RowText(1), "");
}

} // namespace
