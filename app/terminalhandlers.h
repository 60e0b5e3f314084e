#pragma once
// The session window's two terminal handlers, kept free of the window so they can be
// tested on the screen model alone. The window calls them from its terminal view's
// OnProcessChar and OnKeyPress on the user-interface thread.
//
// The device ends lines with CR, LF or CR LF and the view is a plain teletype, so the
// character handler turns each of them into exactly one line break; form feed clears the
// screen and DEL rubs out the character left of the cursor. The key handler sends the
// backspace key as byte 8, which the device expects, instead of the DEL a terminal would
// send, and rubs out locally because the device does not echo it.

#include <cstdint>
#include <functional>
#include <string>

class TTYScreen;

// Character handler: `replacement` comes in as the byte itself and leaves as what the view
// carries out for it; `lastChar` is the previous byte as it arrived and is set to `c`.
void ScTTYEmulatorProcessChar(std::uint8_t c, std::string& replacement, std::uint8_t& lastChar,
                              TTYScreen& screen);

// Key handler: backspace goes to the port as the single byte 8 through `sendToPort`, is
// rubbed out on the screen and set to 0 so the view sends nothing more; any other key is
// left for the view to send.
void ScTerminalKeyPress(std::uint8_t& key, TTYScreen& screen,
                        const std::function<void(std::uint8_t)>& sendToPort);
