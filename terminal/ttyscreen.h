#pragma once
// TTYScreen: the character grid behind the terminal view, a plain teletype without escape
// sequences. It knows nothing of widgets or ports, so the session window's character and
// key handlers (and their tests) work on it directly.
//
// The screen is 160 columns wide and has a number of visible rows (the view sets it from
// its height). Lines that scroll off the top go into a scroll-back of bounded length; the
// oldest are dropped first, so a device that floods the view cannot grow memory without
// end. Rows and columns are 1-based in the interface.
//
// Single-threaded: the view calls it on the user-interface thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class TTYScreen {
public:
    static constexpr int kColumns = 160;
    static constexpr int kDefaultRows = 25;
    static constexpr std::size_t kDefaultScrollBackLines = 2000;
    static constexpr int kTabWidth = 8;

    explicit TTYScreen(int rows = kDefaultRows,
                       std::size_t scrollBackLimit = kDefaultScrollBackLines);

    int Columns() const { return kColumns; }
    int Rows() const { return static_cast<int>(m_rows.size()); }
    // Changes the number of visible rows (at least 1). Shrinking first gives up blank rows
    // below the cursor, then moves top rows into the scroll-back, so the cursor's row stays
    // visible; growing adds blank rows at the bottom.
    void SetRows(int rows);

    // --- local operations (the handlers use these; nothing is sent anywhere) ---
    // One column left, never past the left edge.
    void CursorLeft();
    // Writes the byte at the cursor and advances; past column 160 the cursor goes to the
    // start of the next line.
    void WriteAtCursor(std::uint8_t byte);
    // Row 1, column 1.
    void Home();
    // Erases the visible rows; the scroll-back and the cursor stay as they are.
    void ClearScreen();

    // What the view does with one byte of a replacement text: 32 and above are written at
    // the cursor; 7 rings the bell, 8 moves left, 9 to the next tab stop, 10 one line
    // down (scrolling at the bottom), 13 to the left edge; other control codes do nothing.
    void CarryOut(std::uint8_t byte);

    // Called for every bell (code 7); BellCount() counts them either way.
    void SetBellHook(std::function<void()> hook) { m_bellHook = std::move(hook); }
    unsigned BellCount() const { return m_bellCount; }

    // --- inspection ---
    int CursorRow() const { return m_cursorRow + 1; }
    int CursorColumn() const { return m_cursorColumn + 1; }
    // Visible row 1..Rows() without trailing blanks ("" when out of range).
    std::string RowText(int row) const;
    // Visible row 1..Rows() as all 160 cells (blank cells are spaces).
    const std::string& RowCells(int row) const;
    std::size_t ScrollBackLimit() const { return m_scrollBackLimit; }
    std::size_t ScrollBackSize() const { return m_scrollBack.size(); }
    // Scroll-back line, 0 the oldest, without trailing blanks.
    const std::string& ScrollBackLine(std::size_t index) const { return m_scrollBack.at(index); }
    // Lines dropped from the front of a full scroll-back since construction; the view uses
    // it to keep a scrolled-back position on the same text.
    std::uint64_t DroppedLines() const { return m_droppedLines; }

private:
    void LineDown();
    void Tab();
    void ScrollUp();
    void PushScrollBack(const std::string& row);

    std::vector<std::string> m_rows; // each exactly kColumns cells
    std::deque<std::string> m_scrollBack;
    std::size_t m_scrollBackLimit;
    std::uint64_t m_droppedLines = 0;
    int m_cursorRow = 0;    // 0-based
    int m_cursorColumn = 0; // 0-based
    unsigned m_bellCount = 0;
    std::function<void()> m_bellHook;
};
