#include "discovery/portdiscovery.h"

#include "discovery/brlttycheck.h"
#include "discovery/modemlink.h"
#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "serial/comnames.h"
#include "serial/sysfs.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <filesystem>
#include <sys/stat.h>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// A USB device sits a few levels above its tty; stop well before wandering off.
constexpr int kMaxParentSteps = 12;

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// ttyS10 sorts after ttyS9: the name without its trailing digits, then those digits as a
// number, then the whole name (for leading zeros).
auto KernelOrderKey(const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    // Nine digits always fit; a longer run (a name from outside) sorts by its first nine.
    const std::string number = name.substr(digits).substr(0, 9);
    long value = -1;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc())
        value = -1;
    return std::make_tuple(name.substr(0, digits), value, name);
}

// "\nDescription: ...\nManufacturer: ...\nSerial number: ..." of the USB device that the
// tty of `name` hangs from, with the lines sysfs knows; empty for other devices.
std::string UsbDetails(const std::string& sysfsRoot, const std::string& name) {
    std::error_code ec;
    const fs::path top = fs::canonical(sysfsRoot, ec);
    if (ec)
        return {};
    fs::path dir = fs::canonical(fs::path(sysfsRoot) / "class" / "tty" / name / "device", ec);
    if (ec)
        return {};
    for (int step = 0; step < kMaxParentSteps; ++step) {
        const auto [end, rest] = std::mismatch(top.begin(), top.end(), dir.begin(), dir.end());
        if (end != top.end() || rest == dir.end())
            return {}; // left the sysfs tree
        if (Exists((dir / "idVendor").string())) {
            std::string details;
            const std::pair<const char*, const char*> fields[] = {{"product", "Description"},
                                                                  {"manufacturer", "Manufacturer"},
                                                                  {"serial", "Serial number"}};
            for (const auto& [file, label] : fields) {
                const std::string value = ReadSysfsAttribute(dir / file);
                if (!value.empty())
                    details += std::string("\n") + label + ": " + value;
            }
            return details;
        }
        dir = dir.parent_path();
    }
    return {};
}

// Serial-core ports report the UART they found in "type"; 0 (PORT_UNKNOWN) is a legacy 8250
// slot with nothing behind it, which every PC has a few of and which cannot be opened.
// Whatever the serial-core driver, a port without a UART is of no use to the technician.
bool ReportsNoHardware(const fs::path& ttyDir) {
    return Exists((ttyDir / "type").string()) && ReadSysfsAttribute(ttyDir / "type") == "0";
}

bool Listed(const std::vector<PortListEntry>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(),
                       [&](const PortListEntry& entry) { return SameTextAscii(entry.Name, name); });
}

std::string ComName(int number) {
    return "COM" + std::to_string(number);
}

// listedDevices: the device node of every entry added, for the mapped lines that follow.
void AddPresentDevices(const DiscoverySources& sources, const std::vector<ComNameMapping>& mapped,
                       std::vector<PortListEntry>& list, std::vector<std::string>& listedDevices) {
    const fs::path classDir = fs::path(sources.SysfsRoot) / "class" / "tty";
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(classDir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return KernelOrderKey(a) < KernelOrderKey(b);
    });

    for (const std::string& name : names) {
        const fs::path ttyDir = classDir / name;
        // Virtual terminals, pseudo-terminals and the console have no bound driver.
        if (!Exists((ttyDir / "device" / "driver").string()) || ReportsNoHardware(ttyDir))
            continue;
        if (!Exists(sources.DevRoot + "/" + name))
            continue;
        const int number = ComNumberOfDevice(name, mapped, sources.DevRoot);
        if (number < 1 || Listed(list, ComName(number)))
            continue;
        list.push_back({ComName(number), "/dev/" + name + UsbDetails(sources.SysfsRoot, name)});
        listedDevices.push_back(sources.DevRoot + "/" + name);
    }
}

// The kernel name of a device node under `devRoot` that `device` leads to (a symlink such
// as /dev/serial/by-id/... included); empty when it leads elsewhere.
std::string KernelNameOf(const std::string& device, const std::string& devRoot) {
    std::error_code ec;
    const fs::path node = fs::canonical(device, ec);
    if (ec)
        return {};
    const fs::path root = fs::canonical(devRoot, ec);
    if (ec || node.parent_path() != root)
        return {};
    return node.filename().string();
}

// Whether a device already stands in the list under another number (two lines mapping one
// adapter, or a present device the first line already named).
bool DeviceListed(const std::vector<std::string>& listedDevices, const std::string& device) {
    return std::any_of(listedDevices.begin(), listedDevices.end(), [&](const std::string& other) {
        std::error_code ec;
        return other == device || (fs::equivalent(other, device, ec) && !ec);
    });
}

void AddMappedPorts(const DiscoverySources& sources, const std::vector<ComNameMapping>& mapped,
                    std::vector<PortListEntry>& list, std::vector<std::string>& listedDevices) {
    for (const ComNameMapping& mapping : mapped) {
        if (IsRemotePortUrl(mapping.Device)) {
            // Listed without asking the network: whether the server answers shows when the
            // port opens, with a text that names it.
            if (!Listed(list, ComName(mapping.Number)))
                list.push_back(
                    {ComName(mapping.Number),
                     mapping.Device + "\nRemote port (ser2net), mapped in the settings file"});
            continue;
        }
        if (!Exists(mapping.Device) || Listed(list, ComName(mapping.Number)) ||
            DeviceListed(listedDevices, mapping.Device))
            continue;
        listedDevices.push_back(mapping.Device);
        std::string details = mapping.Device + "\nMapped in the settings file";
        const std::string name = KernelNameOf(mapping.Device, sources.DevRoot);
        if (!name.empty())
            details += UsbDetails(sources.SysfsRoot, name);
        list.push_back({ComName(mapping.Number), details});
    }
}

bool ListsUsbPort(const std::vector<PortListEntry>& list) {
    return std::any_of(list.begin(), list.end(), [](const PortListEntry& entry) {
        for (const char* prefix : {"/dev/ttyUSB", "/dev/ttyACM", "/dev/serial/by-id/usb-"})
            if (entry.Details.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
}

// An adapter that brltty took has no tty at all, so the list cannot show it; say why.
void AddBrlttyAdvice(const DiscoverySources& sources, std::vector<PortListEntry>& list) {
    if (ListsUsbPort(list))
        return;
    if (const auto adapter = FindAdapterClaimedByBrltty(sources.SysfsRoot, sources.ProcRoot))
        list.push_back({BrlttyEntryName(), BrlttyEntryDetails(*adapter), true});
}

} // namespace

int ComNumberOfDevice(const std::string& name, const std::vector<ComNameMapping>& mapped,
                      const std::string& devRoot) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return 0;
    const std::string device = "/dev/" + name;
    const std::string node = devRoot + "/" + name;
    const auto namesDevice = [&](const ComNameMapping& mapping) {
        if (mapping.Device == device)
            return true;
        if (IsRemotePortUrl(mapping.Device))
            return false; // a URL is no file to compare
        std::error_code ec;
        return fs::equivalent(mapping.Device, node, ec) && !ec;
    };
    const auto line = std::find_if(mapped.begin(), mapped.end(), namesDevice);
    if (line != mapped.end())
        return line->Number;
    const int byRule = DefaultComNumber(device);
    const bool ruleNumberTaken = std::any_of(
        mapped.begin(), mapped.end(), [&](const ComNameMapping& m) { return m.Number == byRule; });
    return byRule > 0 && !ruleNumberTaken ? byRule : 0;
}

void ListSerialPortsFrom(const DiscoverySources& sources, std::vector<PortListEntry>& list) {
    list.clear();
    // Each step stands alone: whatever one of them fails on, the others still add theirs.
    std::vector<ComNameMapping> mapped;
    try {
        if (!sources.SettingsFile.empty())
            mapped = ComPortMap::FromFile(sources.SettingsFile).Mappings();
    } catch (const std::exception&) {
    }
    std::vector<std::string> listedDevices;
    try {
        AddPresentDevices(sources, mapped, list, listedDevices);
    } catch (const std::exception&) {
    }
    try {
        AddMappedPorts(sources, mapped, list, listedDevices);
    } catch (const std::exception&) {
    }
    try {
        if (sources.MakeModemLink) {
            const std::unique_ptr<TModemLink> link = sources.MakeModemLink();
            if (link) {
                link->Initialize(); // a failure leaves the directory empty
                link->AddPortNames(list, false);
            }
        }
    } catch (const std::exception&) {
    }
    try {
        AddBrlttyAdvice(sources, list);
    } catch (const std::exception&) {
    }
}

void ListSerialPorts(std::vector<PortListEntry>& list, const std::string& settingsFile) {
    DiscoverySources sources;
    sources.SettingsFile =
        settingsFile.empty() ? ProgramFileLocations().settingsFile : settingsFile;
    sources.MakeModemLink = [settingsFile = sources.SettingsFile] {
        return std::make_unique<TModemLink>(QDBusConnection::systemBus(), settingsFile);
    };
    ListSerialPortsFrom(sources, list);
}

std::string MissingPortAdvice(const std::string& portName, const std::string& device,
                              const DiscoverySources& sources) {
    DiscoverySources machine = sources;
    machine.MakeModemLink = nullptr; // no bus is asked for an error text
    std::vector<PortListEntry> list;
    ListSerialPortsFrom(machine, list);
    std::string text = device.empty() ? "; " + portName + " is mapped to no device"
                                      : "; " + device + " does not exist";
    std::string ports;
    std::string advice;
    for (const PortListEntry& entry : list) {
        if (entry.Advice) {
            advice += "; " + entry.Name;
            continue;
        }
        ports += (ports.empty() ? "" : ", ") + entry.Name + " (" +
                 entry.Details.substr(0, entry.Details.find('\n')) + ")";
    }
    if (ports.empty())
        text += "; no serial port was found on this machine: plug the adapter in (USB serial "
                "adapters show in /dev/serial/by-id)";
    else
        text += "; the serial ports here are " + ports;
    return text + advice;
}

std::string MissingPortAdvice(const std::string& portName, const std::string& device,
                              const std::string& settingsFile) {
    DiscoverySources sources;
    sources.SettingsFile =
        settingsFile.empty() ? ProgramFileLocations().settingsFile : settingsFile;
    return MissingPortAdvice(portName, device, sources);
}
