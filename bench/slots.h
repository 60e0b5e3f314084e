#pragma once
// Slots: where on the bench a device hangs. A slot is a link in the watched folder; under
// /dev/serial/by-path that is one USB socket, whatever adapter is plugged into it, so two
// adapters without a serial number of their own still have a slot each.
//
// A slot's name is the one the technician gave it in the settings file (a SLOT:<link>=<name>
// line, "Bay 3"), else a short form of its USB position: the hub port chain of a by-path
// link ("1.3" from pci-0000:00:14.0-usb-0:1.3:1.0-port0), with the interface and the port
// when they are not the first ("1.3 if1", "1.3 port2") and its controller when the machine
// has several and it is not the first ("1.3 @00:1d.0"); any other link is named by itself.
// Slots are listed with the given names first, in the file's order, then by USB position.

#include <string>
#include <utility>
#include <vector>

// The USB host controllers of this machine as by-path links name them ("pci-0000:00:14.0",
// "platform-3f980000.usb"), sorted; read from sysfs under `sysRoot`.
std::vector<std::string> UsbControllers(const std::string& sysRoot = "/sys");

// The name of the link at `linkPath` when nobody gave it one. The same hub port chain may be
// found on each of several USB controllers: a socket on any controller of `controllers` (as
// UsbControllers gives them) but the first adds its controller ("1.3 @00:1d.0").
std::string DefaultSlotName(const std::string& linkPath,
                            const std::vector<std::string>& controllers = {});

class SlotNames {
public:
    SlotNames() = default;
    // The names given in the settings file at `path` (none when it cannot be read), and the
    // machine's USB controllers.
    static SlotNames FromFile(const std::string& path,
                              std::vector<std::string> controllers = UsbControllers());

    // The slot's name: the given one, else its default name.
    std::string NameOf(const std::string& linkPath) const;
    std::string DefaultNameOf(const std::string& linkPath) const {
        return DefaultSlotName(linkPath, m_controllers);
    }
    // True when `a`'s slot is listed before `b`'s.
    bool Before(const std::string& a, const std::string& b) const {
        return SortKey(a) < SortKey(b);
    }
    // A text that sorts as the slots are listed.
    std::string SortKey(const std::string& linkPath) const;
    // The given names, in the file's order: link name (no folder), name.
    const std::vector<std::pair<std::string, std::string>>& Given() const { return m_given; }

    // Gives the link's slot `name` in the settings file at `path` (written in place of the
    // old name; "" takes the name back). A name is one line of at most kMaxNameLength
    // characters: control characters are dropped and the ends trimmed.
    static void Save(const std::string& path, const std::string& linkPath, const std::string& name);
    static constexpr std::size_t kMaxNameLength = 40;

private:
    std::vector<std::pair<std::string, std::string>> m_given;
    std::vector<std::string> m_controllers;
};

// The settings file's key of a link's slot name.
std::string SlotKey(const std::string& linkPath);
