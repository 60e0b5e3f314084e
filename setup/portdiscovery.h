#pragma once
// Serial port discovery for the connection dialog: the present serial devices that have a
// COM name, in the system's order, then the mapped ports of the settings file whose device
// exists, then the modem ports ModemManager knows (setup/modemlink.h) not listed yet.
// Never reports an error: a failure only shortens the list. Runs on the user-interface
// thread while the dialog is created.

#include <string>
#include <vector>

struct PortListEntry {
    std::string Name;    // "COM3": what the dialog lists and reads the number from
    std::string Details; // device path and, where known, description, maker, serial number
};

// Empties `list`, then fills it.
void ListSerialPorts(std::vector<PortListEntry>& list);
