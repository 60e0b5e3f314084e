#pragma once
// Serial port discovery for the connection dialog: the present serial devices that have a
// COM name, in the system's order, then the mapped ports of the settings file whose device
// exists, then the modem ports ModemManager knows (discovery/modemlink.h) not listed yet.
// Never reports an error: a failure only shortens the list. Runs on the user-interface
// thread while the dialog is created.
//
// Nothing here opens a device: a serial port may be the machine's console, and opening it
// could disturb it. Devices are found in sysfs and their nodes checked with stat only.

#include "profile/comportmap.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TModemLink;

struct PortListEntry {
    std::string Name;    // "COM3": what the dialog lists and reads the number from
    std::string Details; // device path and, where known, description, maker, serial number
    // A line of advice instead of a port (why an adapter is missing): the dialog shows it
    // disabled and never takes it for a port.
    bool Advice = false;
};

// Empties `list`, then fills it. `settingsFile`: its COMn= lines map ports; empty: the
// program's settings file.
void ListSerialPorts(std::vector<PortListEntry>& list, const std::string& settingsFile = {});

// Where discovery looks. ListSerialPorts uses the machine's own; tests give a fake tree.
struct DiscoverySources {
    std::string SysfsRoot = "/sys";
    std::string DevRoot = "/dev";   // device nodes of the kernel names found in sysfs
    std::string ProcRoot = "/proc"; // looked at only when no USB serial port was found
    std::string SettingsFile;       // its COMn= lines; none when empty
    // Makes the modem directory; no modem ports when empty or when it gives none.
    std::function<std::unique_ptr<TModemLink>()> MakeModemLink;
};

// Empties `list`, then fills it from `sources`. When it lists no USB serial port but brltty
// holds a USB serial converter (discovery/brlttycheck.h), one Advice entry says so. Present devices
// come in the kernel's numbering order: sorted by kernel name, the number at the end of a name
// compared as a number (ttyACM0, ttyS1, ttyS9, ttyS10, ttyUSB0); sysfs lists them in no stable
// order.
void ListSerialPortsFrom(const DiscoverySources& sources, std::vector<PortListEntry>& list);

// What follows "ie_BadId - Specified comport doesn't exist" when the port `portName` leads
// to no device: "; " and the device path that is not there (or that the name is mapped to
// none), then the serial ports that are, as "COM33 (/dev/ttyUSB0)", or how to find an adapter
// when there are none. Discovery from `sources` without ModemManager (MakeModemLink is not
// used): sysfs, /dev and the settings file are read, nothing is opened or asked.
std::string MissingPortAdvice(const std::string& portName, const std::string& device,
                              const DiscoverySources& sources);
// The same on this machine; `settingsFile` as for ListSerialPorts.
std::string MissingPortAdvice(const std::string& portName, const std::string& device,
                              const std::string& settingsFile);

// The COM number under which the program lists the device of kernel name `name`
// (/dev/<name>, whose node is <devRoot>/<name>): the first settings line naming the device
// (the technician's mapping wins), else the fixed rule's number unless a settings line gives
// that number to another device; 0 when it has none. So the name offered always resolves
// to the device described, and a mapped device is listed once, under its mapped number.
int ComNumberOfDevice(const std::string& name, const std::vector<ComNameMapping>& mapped,
                      const std::string& devRoot = "/dev");
