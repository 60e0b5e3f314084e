#include "app/terminalhandlers.h"

#include "terminal/ttyscreen.h"

namespace {

constexpr std::uint8_t kBackspace = 8;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kFormFeed = 12;
constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kDelete = 127;

} // namespace

void ScTTYEmulatorProcessChar(std::uint8_t c, std::string& replacement, std::uint8_t& lastChar,
                              TTYScreen& screen) {
    switch (c) {
    case kLineFeed:
        // The CR before it already broke the line.
        if (lastChar == kCarriageReturn)
            replacement.clear();
        else
            replacement.push_back(static_cast<char>(kCarriageReturn));
        break;
    case kFormFeed:
        screen.ClearScreen();
        screen.Home();
        replacement.clear();
        break;
    case kCarriageReturn:
        replacement.push_back(static_cast<char>(kLineFeed));
        break;
    case kDelete:
        screen.CursorLeft();
        screen.WriteAtCursor(' ');
        screen.CursorLeft();
        replacement.clear();
        break;
    default:
        break;
    }
    lastChar = c;
}

void ScTerminalKeyPress(std::uint8_t& key, TTYScreen& screen,
                        const std::function<void(std::uint8_t)>& sendToPort) {
    if (key != kBackspace)
        return;
    if (sendToPort)
        sendToPort(kBackspace);
    key = 0;
    // The write moves the cursor right again: the character left of the cursor is blanked
    // and the cursor ends where it was (one column right of the edge when it started there).
    screen.CursorLeft();
    screen.WriteAtCursor(' ');
}
