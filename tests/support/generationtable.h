#pragma once
// What no row of the device generations' table has, derived from the table: a test of what
// is refused stays true when a row is added (a hand-written "IV" or DEVICETYPE=2 would be
// the next row's).

#include <string>

#include "profile/generations.h"

// A --type token of no row: the last row's token, grown until no row has it.
inline std::string UpgraderTokenNoRowHas() {
    std::string token(kDeviceGenerations.back().token);
    do
        token += 'X';
    while (GenerationOfToken(token));
    return token;
}

// A simulator --type token of no row.
inline std::string SimulatorTokenNoRowHas() {
    std::string token(kDeviceGenerations.back().simulatorToken);
    do
        token += '9';
    while (GenerationOfSimulatorToken(token));
    return token;
}

// The lowest DEVICETYPE value no row has (the one a new row would take today).
inline int SettingsValueNoRowHas() {
    int value = 0;
    while (GenerationOfSettingsValue(value))
        ++value;
    return value;
}
