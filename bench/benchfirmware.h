#pragma once
// The firmware check a bench makes once, before it watches for devices: the downloader, the
// plug-in and every image of the release (one per hardware code, <release>_Q<code>.dwl, since
// which one a device needs is known only once its modem answers), each checked as a session
// checks its files (upgrade/firmwarecheck.h), against SHA256SUMS when one lies beside them.
// Each session still checks the files it sends; this makes a bench with a bad package stop
// before the first device is touched rather than fail on every device.
//
// A pure function over the file system: safe from any thread, and as slow as hashing the
// files is.

#include <cstdint>
#include <string>

// "" when the bench may start, else the error to show: it names the file and the folder.
// maxSize: the largest file the transfer can send.
std::string CheckBenchFirmware(const std::string& directory, const std::string& release,
                               std::int64_t maxSize);
