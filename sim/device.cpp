/*
 * Routes each wire byte through the simulated device. In its own mode the last three bytes are
 * compared with every generation's switch. Only its own generation's switch is acknowledged and
 * turns on COM-direct, unless a mode:silent fault takes it. In COM-direct every byte goes to the
 * modem.
 */
#include "device.h"

namespace sim {

namespace {

constexpr char kReturn = 0x1A;
constexpr std::string_view kSwitchAck("\x01\x03\x04", 3);

bool IsModeSwitch(std::string_view bytes) {
    for (const DeviceGeneration& generation : kDeviceGenerations)
        if (bytes == generation.modeSwitch)
            return true;
    return false;
}

} // namespace

Device::Device(Wire& wire, const DeviceGeneration& generation, FaultPlan& faults, Modem& modem)
    : m_wire(wire), m_generation(generation), m_faults(faults), m_modem(modem) {}

void Device::Feed(unsigned char byte, TimePoint now) {
    if (m_comDirect) {
        // A 0x1A inside a file is data for the modem; outside one it ends COM-direct.
        if (byte == kReturn && !m_modem.Receiving()) {
            m_wire.Record("RETURN");
            m_modem.LineReturned();
            m_comDirect = false;
            // Cleared so bytes from before COM-direct cannot complete a later switch.
            m_window.clear();
            return;
        }
        m_modem.Feed(byte, now);
        return;
    }

    m_window.push_back(static_cast<char>(byte));
    if (m_window.size() > 3)
        m_window.erase(0, m_window.size() - 3);
    if (!IsModeSwitch(m_window))
        return;
    const std::string seen = m_window;
    m_window.clear();
    if (seen != m_generation.modeSwitch) {
        m_wire.Record("MODE " + HexBytes(seen) + " ignored");
        return;
    }
    if (m_faults.TakeModeSilence()) {
        m_wire.Record("MODE " + HexBytes(seen) + " silent");
        return;
    }
    m_wire.Record("MODE " + HexBytes(seen));
    m_comDirect = true;
    m_wire.Send(kSwitchAck);
}

} // namespace sim
