#pragma once
// The firmware release is a name, never a path: the image file is built from it inside
// the program's folder, so a release that could climb out of that folder or hide a line
// break is refused. One rule for the dialog and the upgrade sequence. Pure; any thread.

#include <string_view>

// False when the release holds "/", a backslash, "..", or a control byte (below 0x20, or
// 0x7F). Only the characters are judged: an empty release passes here (the dialog has its
// own length rule).
bool IsValidRelease(std::string_view release);
