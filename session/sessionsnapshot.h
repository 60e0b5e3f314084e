#pragma once
// SessionSnapshot: what one upgrade session shows of itself at one moment - the facts every
// face of a session presents (the session window, a batch line, a row of the bench view).
// A plain value: copied out of the session on its own thread and handed to whoever shows it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct SessionSnapshot {
    std::string port;          // as the technician named it: "COM7", a device path or a URL
    std::string slot;          // bench mode's slot of the device; "" outside bench mode
    std::string devicePath;    // the device opened (the URL for a port over the network)
    std::string adapterSerial; // the USB adapter's serial number; "" when there is none
    std::string modemSerial;   // the modem's own serial number (IMEI); "" until known
    std::string trace;         // the session's trace file; "" while there is none
    std::string advice;        // advice on the port the bench's pre-given answer passed by
    std::string deviceType;    // the generation's name (profile/generations.h)
    std::string release;       // the release wanted (FWV)
    std::string versionBefore; // the modem's release as first reported; "" until known
    std::string versionAfter;  // as reported by the verification; "" until known
    // What is flashed, once the files passed their check: the image's SHA-256, and the
    // fingerprint of the key that signed the release ("" when it was not signed).
    std::optional<std::string> imageSha256;
    std::optional<std::string> signer;
    std::string stateText;     // the status line's text

    // The file being sent; "" while no transfer runs.
    std::string file;
    std::int64_t fileBytes = 0;
    std::int64_t fileTotal = 0;
    double bytesPerSecond = 0; // measured over the last seconds; 0 while unknown
    std::optional<std::chrono::milliseconds> fileTimeLeft;
    std::optional<std::chrono::milliseconds> upgradeTimeLeft;

    bool ended = false;
    std::string outcome; // once ended: the history's word ("upgraded", "failed", ...)
    std::string error;   // the error shown; "" for none
};
