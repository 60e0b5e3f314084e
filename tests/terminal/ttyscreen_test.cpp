// The screen model on its own: what each byte does, wrapping, tab stops, scrolling into a
// bounded scroll-back, and the local operations the handlers use.
#include "terminal/ttyscreen.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

// Casts each char to uint8_t, so bytes above 0x7f reach CarryOut as 0x80 to 0xff rather than as
// negative values.
void CarryOutAll(TTYScreen& screen, const std::string& bytes) {
    for (const char c : bytes)
        screen.CarryOut(static_cast<std::uint8_t>(c));
}

TEST(TTYScreen, StartsBlankWithCursorTopLeft) {
    const TTYScreen screen;
    // A default screen is 160 columns by 25 rows.
    EXPECT_EQ(screen.Columns(), 160);
    EXPECT_EQ(screen.Rows(), 25);
    EXPECT_EQ(screen.CursorRow(), 1);
    EXPECT_EQ(screen.CursorColumn(), 1);
    EXPECT_EQ(screen.RowText(1), "");
    // RowCells gives all 160 cells of a row, blanks included, whereas RowText drops trailing
    // blanks.
    EXPECT_EQ(screen.RowCells(25), std::string(160, ' '));
    EXPECT_EQ(screen.ScrollBackSize(), 0u);
}

// One case: the bytes fed, the expected text of rows 1 and 2, and the expected 1-based cursor row
// and column.
struct ControlCase {
    std::string name;
    std::string bytes;
    std::string row1;
    std::string row2;
    int row;
    int column;
};
void PrintTo(const ControlCase& c, std::ostream* os) {
    *os << c.name;
}

class TTYScreenCarryOut : public ::testing::TestWithParam<ControlCase> {};

TEST_P(TTYScreenCarryOut, MovesAndWritesAsATeletype) {
    const ControlCase& c = GetParam();
    TTYScreen screen;
    CarryOutAll(screen, c.bytes);
    EXPECT_EQ(screen.RowText(1), c.row1);
    EXPECT_EQ(screen.RowText(2), c.row2);
    EXPECT_EQ(screen.CursorRow(), c.row);
    EXPECT_EQ(screen.CursorColumn(), c.column);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, TTYScreenCarryOut,
    ::testing::Values(ControlCase{"Printable", "Hi ~", "Hi ~", "", 1, 5},
                      ControlCase{"HighBytesAreWritten", "\x80\xff", "\x80\xff", "", 1, 3},
                      ControlCase{"BackspaceMovesLeft", "AB\bC", "AC", "", 1, 3},
                      ControlCase{"BackspaceStopsAtLeftEdge", "A\b\b\bZ", "Z", "", 1, 2},
                      ControlCase{"LineFeedKeepsColumn", "AB\nC", "AB", "  C", 2, 4},
                      ControlCase{"CarriageReturnToLeftEdge", "AB\rC", "CB", "", 1, 2},
                      ControlCase{"CrLf", "AB\r\nC", "AB", "C", 2, 2},
                      ControlCase{"TabToColumnNine", "A\tB", "A       B", "", 1, 10},
                      ControlCase{"TabFromStopToNextStop", "\t\tB", "                B", "", 1, 18},
                      ControlCase{"BellWritesNothing", "A\aB", "AB", "", 1, 3},
                      ControlCase{"NulEscAndOthersWriteNothing",
                                  std::string("A\0\x01\x0b\x0c\x1b\x1f", 7) + "B", "AB", "", 1, 3}),
    [](const auto& tp) { return tp.param.name; });

TEST(TTYScreen, OtherControlCodesDoNothing) {
    // Covers every control code except BEL, BS, HT, LF and CR, which the table cases cover.
    for (int code = 0; code < 32; ++code) {
        if (code == 7 || code == 8 || code == 9 || code == 10 || code == 13)
            continue;
        TTYScreen screen;
        CarryOutAll(screen, "AB");
        screen.CarryOut(static_cast<std::uint8_t>(code));
        EXPECT_EQ(screen.RowText(1), "AB") << "code " << code;
        EXPECT_EQ(screen.CursorRow(), 1) << "code " << code;
        EXPECT_EQ(screen.CursorColumn(), 3) << "code " << code;
        // A zero bell count shows none of these codes is taken as a bell.
        EXPECT_EQ(screen.BellCount(), 0u) << "code " << code;
    }
}

TEST(TTYScreen, BellCountsAndCallsTheHook) {
    TTYScreen screen;
    int rung = 0;
    // The hook runs once for each bell, as the count grows.
    screen.SetBellHook([&rung] { ++rung; });
    CarryOutAll(screen, "\a\a");
    EXPECT_EQ(screen.BellCount(), 2u);
    EXPECT_EQ(rung, 2);
}

TEST(TTYScreen, TabStopsEveryEightColumnsUpToTheLastColumn) {
    const struct {
        int from;
        int to;
    } stops[] = {{1, 9}, {2, 9}, {8, 9}, {9, 17}, {16, 17}, {152, 153}, {153, 160}, {160, 160}};
    for (const auto& stop : stops) {
        TTYScreen screen;
        // WriteAtCursor moves the cursor one column per write without any control code.
        for (int i = 1; i < stop.from; ++i)
            screen.WriteAtCursor('.');
        ASSERT_EQ(screen.CursorColumn(), stop.from);
        screen.CarryOut(9);
        EXPECT_EQ(screen.CursorColumn(), stop.to) << "from column " << stop.from;
        EXPECT_EQ(screen.CursorRow(), 1) << "from column " << stop.from;
    }
}

TEST(TTYScreen, WritingPastTheLastColumnWrapsToTheNextLine) {
    TTYScreen screen;
    for (int i = 0; i < 160; ++i)
        screen.WriteAtCursor('x');
    EXPECT_EQ(screen.RowText(1), std::string(160, 'x'));
    // The cursor wraps as soon as the last column is written, not when the next character arrives.
    EXPECT_EQ(screen.CursorRow(), 2);
    EXPECT_EQ(screen.CursorColumn(), 1);
    screen.WriteAtCursor('y');
    EXPECT_EQ(screen.RowText(2), "y");
}

TEST(TTYScreen, LocalOperations) {
    TTYScreen screen;
    CarryOutAll(screen, "one\r\ntwo");
    // After "two" the cursor is at column 4. One step left is column 3, and the ! overwrites the
    // o.
    screen.CursorLeft();
    EXPECT_EQ(screen.CursorColumn(), 3);
    screen.WriteAtCursor('!');
    EXPECT_EQ(screen.RowText(2), "tw!");
    EXPECT_EQ(screen.CursorColumn(), 4);
    screen.Home();
    EXPECT_EQ(screen.CursorRow(), 1);
    EXPECT_EQ(screen.CursorColumn(), 1);
    // CursorLeft at column 1 stays there.
    screen.CursorLeft();
    EXPECT_EQ(screen.CursorColumn(), 1);
}

TEST(TTYScreen, LineFeedAtTheBottomScrollsIntoTheScrollBack) {
    TTYScreen screen(3);
    // Four lines on three rows: the first scrolls off into scroll-back index 0, the oldest.
    CarryOutAll(screen, "1\r\n2\r\n3\r\n4");
    ASSERT_EQ(screen.ScrollBackSize(), 1u);
    EXPECT_EQ(screen.ScrollBackLine(0), "1");
    EXPECT_EQ(screen.RowText(1), "2");
    EXPECT_EQ(screen.RowText(3), "4");
    EXPECT_EQ(screen.CursorRow(), 3);
}

TEST(TTYScreen, ScrollBackKeepsOnlyTheNewestLines) {
    TTYScreen screen(3, 10);
    for (int i = 0; i < 100; ++i)
        CarryOutAll(screen, std::to_string(i) + "\r\n");
    // 100 line breaks on 3 rows: 98 lines scrolled off into a scroll-back of 10.
    EXPECT_EQ(screen.ScrollBackSize(), 10u);
    // The other 88 were dropped as the scroll-back stayed at its limit. Index 0 holds the oldest
    // kept line, 88, and index 9 the newest, 97.
    EXPECT_EQ(screen.DroppedLines(), 88u);
    EXPECT_EQ(screen.ScrollBackLine(0), "88");
    EXPECT_EQ(screen.ScrollBackLine(9), "97");
    // Row 3 is left empty, holding the cursor after the last line break.
    EXPECT_EQ(screen.RowText(1), "98");
    EXPECT_EQ(screen.RowText(2), "99");
}

TEST(TTYScreen, ClearScreenErasesTheVisibleRowsAndKeepsTheScrollBack) {
    TTYScreen screen(2);
    CarryOutAll(screen, "old\r\nA\r\nBC");
    ASSERT_EQ(screen.ScrollBackSize(), 1u);
    // Clearing keeps the cursor where it was, at row 2, column 3.
    screen.ClearScreen();
    EXPECT_EQ(screen.RowText(1), "");
    EXPECT_EQ(screen.RowText(2), "");
    EXPECT_EQ(screen.ScrollBackSize(), 1u);
    EXPECT_EQ(screen.ScrollBackLine(0), "old");
    EXPECT_EQ(screen.CursorRow(), 2);
    EXPECT_EQ(screen.CursorColumn(), 3);
}

TEST(TTYScreen, ShrinkingKeepsTheCursorRowVisible) {
    TTYScreen screen(5);
    CarryOutAll(screen, "a\r\nb\r\nc");
    screen.SetRows(4); // a blank row below the cursor goes first
    EXPECT_EQ(screen.ScrollBackSize(), 0u);
    // Going to 2 rows with the cursor on row 3 of 4: the blank row below goes first, then "a"
    // scrolls off into the scroll-back.
    screen.SetRows(2);
    ASSERT_EQ(screen.ScrollBackSize(), 1u);
    EXPECT_EQ(screen.ScrollBackLine(0), "a");
    EXPECT_EQ(screen.RowText(1), "b");
    EXPECT_EQ(screen.RowText(2), "c");
    EXPECT_EQ(screen.CursorRow(), 2);
    // Zero rows is raised to one, which keeps the cursor's row.
    screen.SetRows(0);
    EXPECT_EQ(screen.Rows(), 1);
    EXPECT_EQ(screen.RowText(1), "c");
    // Growing adds blank rows below, so the cursor stays on the top row.
    screen.SetRows(4);
    EXPECT_EQ(screen.Rows(), 4);
    EXPECT_EQ(screen.CursorRow(), 1);
    EXPECT_EQ(screen.RowText(2), "");
}

} // namespace
