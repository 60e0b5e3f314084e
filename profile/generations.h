#pragma once
// The device generations this program knows, one row each. Everything that names, stores,
// parses or switches a generation reads this table: the connection and bench dialogs list
// its names in its order, the settings file's DEVICETYPE holds a row's settings value,
// batch mode's --type takes a row's token, the sequencer sends a row's mode switch, the
// records show a row's name, and the device simulator (which links nothing of the program)
// takes a row's simulator token. A new generation is a new row here.
//
// Header-only and free of the program's libraries, so the simulator includes it as it is.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct DeviceGeneration {
    std::string_view name;           // what the technician sees: dialogs, records, reports
    int settingsValue;               // DEVICETYPE in the settings file
    std::string_view token;          // the upgrader's --type (any case)
    std::string_view simulatorToken; // the simulator's --type
    std::string_view modeSwitch;     // the exchange that puts the device into COM-direct

    friend constexpr bool operator==(const DeviceGeneration&, const DeviceGeneration&) = default;
};

inline constexpr std::array kDeviceGenerations{
    DeviceGeneration{"NVX-310 II", 0, "II", "2", {"\x01\x52\x04", 3}},
    DeviceGeneration{"NVX-310 III", 1, "III", "3", {"\x01\x50\x04", 3}},
};

// The generation meant when nothing names one: a settings file without DEVICETYPE, or with
// a value no row has, and a simulator started without --type.
constexpr const DeviceGeneration& DefaultGeneration() {
    return kDeviceGenerations[1];
}

// The row whose settings value is `value`; nothing when no row has it.
constexpr std::optional<DeviceGeneration> GenerationOfSettingsValue(int value) {
    for (const DeviceGeneration& generation : kDeviceGenerations)
        if (generation.settingsValue == value)
            return generation;
    return std::nullopt;
}

// The position of the row whose settings value is `value` (its place in the dialogs'
// lists); -1 when no row has it.
constexpr int GenerationIndexOf(int value) {
    for (std::size_t i = 0; i < kDeviceGenerations.size(); ++i)
        if (kDeviceGenerations[i].settingsValue == value)
            return static_cast<int>(i);
    return -1;
}

// The row whose --type token is `token`, compared without regard to ASCII case.
constexpr std::optional<DeviceGeneration> GenerationOfToken(std::string_view token) {
    const auto upper = [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    };
    for (const DeviceGeneration& generation : kDeviceGenerations) {
        if (generation.token.size() != token.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < token.size() && same; ++i)
            same = upper(generation.token[i]) == upper(token[i]);
        if (same)
            return generation;
    }
    return std::nullopt;
}

// The row whose simulator token is exactly `token`.
constexpr std::optional<DeviceGeneration> GenerationOfSimulatorToken(std::string_view token) {
    for (const DeviceGeneration& generation : kDeviceGenerations)
        if (generation.simulatorToken == token)
            return generation;
    return std::nullopt;
}

// One text per row, in the table's order: "a", "a or b", "a, b or c" with `last` " or ".
// Help and usage texts list the generations with it, so they follow the table.
template <typename Part>
std::string JoinGenerations(Part part, std::string_view separator, std::string_view last) {
    std::string text;
    for (std::size_t i = 0; i < kDeviceGenerations.size(); ++i) {
        if (i > 0)
            text += i + 1 == kDeviceGenerations.size() ? last : separator;
        text += part(kDeviceGenerations[i]);
    }
    return text;
}
