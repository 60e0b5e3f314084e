#include "terminal/ttyscreen.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kCarriageReturn = 13;

std::string BlankRow() {
    return std::string(TTYScreen::kColumns, ' ');
}

std::string WithoutTrailingBlanks(const std::string& cells) {
    const auto end = cells.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : cells.substr(0, end + 1);
}

} // namespace

TTYScreen::TTYScreen(int rows, std::size_t scrollBackLimit)
    : m_rows(static_cast<std::size_t>(std::max(rows, 1)), BlankRow()),
      m_scrollBackLimit(scrollBackLimit) {}

void TTYScreen::SetRows(int rows) {
    rows = std::max(rows, 1);
    while (Rows() > rows && m_cursorRow < Rows() - 1 &&
           m_rows.back().find_first_not_of(' ') == std::string::npos)
        m_rows.pop_back();
    while (Rows() > rows) {
        PushScrollBack(m_rows.front());
        m_rows.erase(m_rows.begin());
        --m_cursorRow;
    }
    while (Rows() < rows)
        m_rows.push_back(BlankRow());
    m_cursorRow = std::clamp(m_cursorRow, 0, Rows() - 1);
}

void TTYScreen::CursorLeft() {
    if (m_cursorColumn > 0)
        --m_cursorColumn;
}

void TTYScreen::WriteAtCursor(std::uint8_t byte) {
    m_rows[static_cast<std::size_t>(m_cursorRow)][static_cast<std::size_t>(m_cursorColumn)] =
        static_cast<char>(byte);
    if (++m_cursorColumn >= kColumns) {
        m_cursorColumn = 0;
        LineDown();
    }
}

void TTYScreen::Home() {
    m_cursorRow = 0;
    m_cursorColumn = 0;
}

void TTYScreen::ClearScreen() {
    for (auto& row : m_rows)
        row.assign(kColumns, ' ');
}

void TTYScreen::CarryOut(std::uint8_t byte) {
    if (byte >= 32) {
        WriteAtCursor(byte);
        return;
    }
    switch (byte) {
    case kBell:
        ++m_bellCount;
        if (m_bellHook)
            m_bellHook();
        break;
    case kBackspace:
        CursorLeft();
        break;
    case kTab:
        Tab();
        break;
    case kLineFeed:
        LineDown();
        break;
    case kCarriageReturn:
        m_cursorColumn = 0;
        break;
    default:
        // A teletype shows nothing for the other control codes.
        break;
    }
}

std::string TTYScreen::RowText(int row) const {
    if (row < 1 || row > Rows())
        return {};
    return WithoutTrailingBlanks(m_rows[static_cast<std::size_t>(row - 1)]);
}

const std::string& TTYScreen::RowCells(int row) const {
    return m_rows.at(static_cast<std::size_t>(row - 1));
}

void TTYScreen::LineDown() {
    if (m_cursorRow < Rows() - 1)
        ++m_cursorRow;
    else
        ScrollUp();
}

void TTYScreen::Tab() {
    const int next = (m_cursorColumn / kTabWidth + 1) * kTabWidth;
    m_cursorColumn = std::min(next, kColumns - 1);
}

void TTYScreen::ScrollUp() {
    // Rotate rather than erase and insert: the rows keep their buffers, so a flood of
    // lines costs no allocation per line beyond the scroll-back's copy.
    PushScrollBack(m_rows.front());
    std::rotate(m_rows.begin(), m_rows.begin() + 1, m_rows.end());
    m_rows.back().assign(kColumns, ' ');
}

void TTYScreen::PushScrollBack(const std::string& row) {
    if (m_scrollBackLimit == 0) {
        ++m_droppedLines;
        return;
    }
    if (m_scrollBack.size() >= m_scrollBackLimit) {
        m_scrollBack.pop_front();
        ++m_droppedLines;
    }
    m_scrollBack.push_back(WithoutTrailingBlanks(row));
}
