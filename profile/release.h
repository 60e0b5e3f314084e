#pragma once
// The firmware release is a name, never a path: the image file is built from it inside
// the firmware folder, so a release that could climb out of that folder or hide a line
// break is refused. One rule for the dialog and the upgrade sequence. No shared state; any
// thread.

#include <string>
#include <string_view>
#include <vector>

// False when the release holds "/", a backslash, "..", or a control byte (below 0x20, or
// 0x7F). Only the characters are judged: an empty release passes here (the dialog has its
// own length rule).
bool IsValidRelease(std::string_view release);

// Version order of two release names: runs of digits compare as numbers, everything else
// as bytes, so R7.10.0 comes after R7.9.1. Negative, zero or positive like strcmp.
int CompareReleases(std::string_view a, std::string_view b);

// The releases whose firmware image lies in `folder`: every regular file (or link to one)
// named <release>_Q<hardware code>.dwl, the code letters and digits, the release a valid
// one. Each release once, newest first; empty when the folder cannot be read.
std::vector<std::string> ReleasesInFolder(const std::string& folder);
