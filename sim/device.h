#pragma once
// The NVX-310 in front of its modem. In its own mode it waits for the three-byte switch to
// COM-direct of its generation (the upgrader's table, profile/generations.h: 0x01 0x52 0x04
// for an NVX-310 II, 0x01 0x50 0x04 for an NVX-310 III), acknowledges it with 0x01 0x03 0x04,
// and from then on passes every byte to the modem. Another generation's switch is seen and
// left unanswered. A 0x1A while the modem is not receiving a file brings it back to its own mode.
// Other bytes in its own mode are dropped without an answer: its console is not simulated.

#include "faults.h"
#include "modem.h"
#include "profile/generations.h"
#include "wire.h"

#include <string>

namespace sim {

class Device {
public:
    Device(Wire& wire, const DeviceGeneration& generation, FaultPlan& faults, Modem& modem);

    void Feed(unsigned char byte, TimePoint now);
    bool ComDirect() const { return m_comDirect; }

private:
    Wire& m_wire;
    const DeviceGeneration m_generation;
    FaultPlan& m_faults;
    Modem& m_modem;
    bool m_comDirect = false;
    std::string m_window; // the last bytes seen in device mode, for the switch
};

} // namespace sim
