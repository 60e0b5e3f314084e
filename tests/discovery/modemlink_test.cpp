// The modem directory against a ModemManager stand-in on a private bus started here, and
// discovery's modem step through it.

#include "discovery/modemlink.h"
#include "privatebus.h"

#include <gtest/gtest.h>

namespace {

const QString kModem0 = QStringLiteral("/org/freedesktop/ModemManager1/Modem/0");
const QString kModem1 = QStringLiteral("/org/freedesktop/ModemManager1/Modem/1");
const QString kModem2 = QStringLiteral("/org/freedesktop/ModemManager1/Modem/2");
const QString kSim0 = QStringLiteral("/org/freedesktop/ModemManager1/SIM/0");
const QString kModem1Device = QStringLiteral("/sys/devices/pci0000:00/usb1/1-2");

// Ports: 2 net, 3 AT, 4 QCDM, 6 QMI. Modem 1 shares ttyUSB2 with modem 0; the SIM object
// is no modem although it carries a Ports list.
QList<StandInObject> Modems() {
    return {
        {kModem0, "EC25", "/sys/devices/pci0000:00/usb1/1-1",
         {{"cdc-wdm0", 6}, {"wwan0", 2}, {"ttyUSB1", 4}, {"ttyUSB2", 3}, {"ttyUSB0", 3}}},
        {kModem1, "", kModem1Device, {{"ttyACM0", 3}, {"ttyUSB2", 3}}},
        {kModem2, "", "", {{"ttyX1", 3}, {"ttyACM1", 3}}},
        {kSim0, "", "", {{"ttyUSB3", 3}}, false},
    };
}

std::vector<std::string> Names(const std::vector<PortListEntry>& list) {
    std::vector<std::string> names;
    for (const PortListEntry& entry : list)
        names.push_back(entry.Name);
    return names;
}

std::string Describe(const std::vector<ModemLine>& lines) {
    std::string text;
    for (const ModemLine& line : lines)
        text += line.LineName + "|" + line.PortName + "|" + line.Device + "|" +
                std::to_string(line.DeviceId) + "\n";
    return text;
}

class ModemDirectory : public ::testing::Test {
protected:
    QDBusConnection Client() { return m_bus.Connect(QStringLiteral("client")); }
    QDBusConnection Service() { return m_bus.Connect(QStringLiteral("service")); }
    std::string Settings(const std::string& text) {
        m_dir.WriteFile("nvx.ini", text);
        return m_dir.File("nvx.ini");
    }

    PrivateBus m_bus;
    TempDir m_dir;
};

TEST_F(ModemDirectory, HoldsTheAtPortsOfEveryModemByComName) {
    ModemManagerStandIn standIn(Service(), Modems());
    TModemLink link(Client(), Settings(""));

    ASSERT_TRUE(link.Initialize()) << link.LastErrorText();
    EXPECT_EQ(link.LastError(), 0);
    EXPECT_EQ(link.LastErrorText(), "");
    EXPECT_EQ(Describe(link.Lines()), "EC25|COM35|/dev/ttyUSB2|0\n"
                                      "EC25|COM33|/dev/ttyUSB0|0\n" +
                                          kModem1Device.toStdString() + "|COM65|/dev/ttyACM0|1\n" +
                                          kModem1Device.toStdString() + "|COM35|/dev/ttyUSB2|1\n" +
                                          kModem2.toStdString() + "|COM66|/dev/ttyACM1|2\n");

    // A second Initialize starts from scratch rather than adding to the first directory.
    ASSERT_TRUE(link.Initialize());
    EXPECT_EQ(link.Lines().size(), 5u);
    link.Shutdown();
    EXPECT_TRUE(link.Lines().empty());
}

TEST_F(ModemDirectory, AddsEachPortOnceIgnoringCase) {
    ModemManagerStandIn standIn(Service(), Modems());
    TModemLink link(Client(), Settings(""));
    ASSERT_TRUE(link.Initialize()) << link.LastErrorText();

    std::vector<PortListEntry> list{{"com33", "/dev/ttyUSB0"}};
    link.AddPortNames(list, false);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"com33", "COM35", "COM65", "COM66"}));
    EXPECT_EQ(list[1].Details, "/dev/ttyUSB2\nModem: EC25");

    link.AddPortNames(list, true);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"COM35", "COM33", "COM65", "COM66"}));
}

TEST_F(ModemDirectory, SettingsLinesNameTheModemPorts) {
    ModemManagerStandIn standIn(Service(), Modems());
    // COM35 now opens another device, so ttyUSB2 goes by the line naming it; ttyACM1 goes
    // by its line too: the technician's mapping wins over the fixed rule.
    TModemLink link(Client(), Settings("COM35=/dev/pts/7\r\ncom7=/dev/ttyUSB2\r\nCOM9=/dev/ttyACM1\r\n"));
    ASSERT_TRUE(link.Initialize()) << link.LastErrorText();

    std::vector<PortListEntry> list;
    link.AddPortNames(list, false);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"COM7", "COM33", "COM65", "COM9"}));
}

enum class Outage { NotRunning, NameWithoutObject, WrongReply, NoBus };

std::string OutageName(const ::testing::TestParamInfo<Outage>& row) {
    switch (row.param) {
    case Outage::NotRunning: return "NotRunning";
    case Outage::NameWithoutObject: return "NameWithoutObject";
    case Outage::WrongReply: return "WrongReply";
    case Outage::NoBus: return "NoBus";
    }
    return "Unknown";
}

class ModemDirectoryOutage : public ModemDirectory, public ::testing::WithParamInterface<Outage> {};

TEST_P(ModemDirectoryOutage, GivesFalseWithATextAndAnEmptyDirectory) {
    std::unique_ptr<ModemManagerStandIn> standIn;
    QDBusConnection bus = Client();
    switch (GetParam()) {
    case Outage::NotRunning:
        break;
    case Outage::NameWithoutObject:
        standIn = std::make_unique<ModemManagerStandIn>(Service(), Modems(),
                                                        StandInReply::ManagedObjects, false);
        break;
    case Outage::WrongReply:
        standIn = std::make_unique<ModemManagerStandIn>(Service(), Modems(),
                                                        StandInReply::WrongSignature);
        break;
    case Outage::NoBus:
        bus = QDBusConnection::connectToBus(
            QString::fromStdString("unix:path=" + m_dir.File("no-such-socket")),
            QString::fromStdString("nobus@" + m_dir.Path()));
        break;
    }
    TModemLink link(bus, Settings(""));

    EXPECT_FALSE(link.Initialize());
    EXPECT_NE(link.LastError(), 0);
    EXPECT_FALSE(link.LastErrorText().empty());
    if (GetParam() == Outage::NotRunning) {
        EXPECT_EQ(link.LastErrorText(), "ModemManager is not running");
    }
    EXPECT_TRUE(link.Lines().empty());
    std::vector<PortListEntry> list{{"COM1", ""}};
    link.AddPortNames(list, false);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"COM1"}));

    if (GetParam() == Outage::NoBus)
        QDBusConnection::disconnectFromBus(bus.name());
}

INSTANTIATE_TEST_SUITE_P(Modems, ModemDirectoryOutage,
                         ::testing::Values(Outage::NotRunning, Outage::NameWithoutObject,
                                           Outage::WrongReply, Outage::NoBus),
                         OutageName);

TEST_F(ModemDirectory, FailedInitializeEmptiesTheEarlierDirectory) {
    TModemLink link(Client(), Settings(""));
    {
        ModemManagerStandIn standIn(Service(), Modems());
        ASSERT_TRUE(link.Initialize()) << link.LastErrorText();
        ASSERT_FALSE(link.Lines().empty());
    }
    EXPECT_FALSE(link.Initialize());
    EXPECT_EQ(link.LastErrorText(), "ModemManager is not running");
    EXPECT_TRUE(link.Lines().empty());
}

TEST_F(ModemDirectory, DiscoveryAddsModemPortsAfterTheOthers) {
    ModemManagerStandIn standIn(Service(), Modems());
    m_dir.WriteFile("pty7", "");
    DiscoverySources sources;
    sources.SysfsRoot = m_dir.File("no-sysfs");
    sources.DevRoot = m_dir.File("no-dev");
    sources.SettingsFile = Settings("COM7=" + m_dir.File("pty7") + "\r\nCOM65=" + m_dir.File("pty7") + "\r\n");
    sources.MakeModemLink = [&] {
        return std::make_unique<TModemLink>(Client(), sources.SettingsFile);
    };

    std::vector<PortListEntry> list;
    ListSerialPortsFrom(sources, list);
    // pty7 is listed once, under its first line; ttyACM0 lost COM65 to pty7 and has no line
    // of its own: it is not offered.
    EXPECT_EQ(Names(list), (std::vector<std::string>{"COM7", "COM35", "COM33", "COM66"}));
}

} // namespace
