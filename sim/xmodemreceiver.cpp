#include "xmodemreceiver.h"

#include "checks.h"

namespace sim {

namespace {

constexpr char kSoh = 0x01;
constexpr char kStx = 0x02;
constexpr char kEot = 0x04;
constexpr char kAck = 0x06;
constexpr char kBs = 0x08;
constexpr char kNak = 0x15;
constexpr char kCan = 0x18;

constexpr auto kHandshakeInterval = std::chrono::seconds(1);
constexpr int kCrcHandshakes = 10; // then fall back to checksum
constexpr int kMaxHandshakes = 60; // about a minute, like a patient modem
constexpr auto kBlockWait = std::chrono::seconds(10);
constexpr int kMaxTimeouts = 10;
// After a block it lost track of, the receiver answers only once the line was this quiet:
// the rest of that block has passed by then and is not taken for anything.
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr int kMaxErrors = 10;

// The CANs at the end of `bytes`, the BS bytes after them passed over: the sender's cancel
// sequence (CAN CAN CAN BS BS BS) cut into a block.
int TailCans(std::string_view bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == kBs)
        --end;
    int cans = 0;
    while (end > 0 && bytes[end - 1] == kCan) {
        --end;
        ++cans;
    }
    return cans;
}

} // namespace

XmodemReceiver::XmodemReceiver(Wire& wire, int transfer, bool crc,
                               std::vector<TransferFault> faults, Completion onFile, TimePoint now,
                               std::chrono::milliseconds byteWait)
    : m_wire(wire), m_transfer(transfer), m_crc(crc), m_faults(std::move(faults)),
      m_onFile(std::move(onFile)), m_byteWait(byteWait) {
    m_file.transfer = transfer;
    SendHandshake(now);
}

void XmodemReceiver::Send(char byte) {
    m_wire.Send(std::string_view(&byte, 1));
}

void XmodemReceiver::SendHandshake(TimePoint now) {
    if (m_handshakes >= kMaxHandshakes) {
        GiveUp("timeout");
        return;
    }
    if (m_crc && m_handshakes >= kCrcHandshakes)
        m_crc = false;
    ++m_handshakes;
    Send(m_crc ? 'C' : kNak);
    m_deadline = now + kHandshakeInterval;
}

void XmodemReceiver::Feed(unsigned char byte, TimePoint now) {
    const char c = static_cast<char>(byte);
    switch (m_phase) {
    case Phase::Handshake:
    case Phase::AwaitBlock:
    case Phase::Silent:
        if (c == kCan) {
            // Two in a row: the sender's cancel. A lone one may be line noise.
            if (m_lastWasCan) {
                SenderCancelled();
                return;
            }
            m_lastWasCan = true;
            return;
        }
        m_lastWasCan = false;
        if (m_phase == Phase::Silent)
            return;
        if (c == kSoh || c == kStx)
            StartBlock(byte, now);
        else if (c == kEot)
            Finish();
        else if (m_phase == Phase::Handshake)
            StartResync(now); // what follows may be a block whose start was damaged
        else
            Reject("start", now);
        return;
    case Phase::Resync:
        // Nothing in a lost block means anything: not an EOT, not a block start. Only a
        // cancel at its very end (CAN CAN, then perhaps BS) is the sender's.
        m_deadline = now + kQuiet;
        if (c == kCan)
            ++m_tailCans;
        else if (c != kBs || m_tailCans == 0)
            m_tailCans = 0;
        return;
    case Phase::InBlock:
        m_frame.push_back(c);
        m_deadline = now + m_byteWait;
        if (m_frame.size() == m_frameSize)
            CompleteBlock(now);
        return;
    case Phase::Over:
        return;
    }
}

void XmodemReceiver::Poll(TimePoint now) {
    if (now < m_deadline)
        return;
    switch (m_phase) {
    case Phase::Handshake:
        SendHandshake(now);
        return;
    case Phase::AwaitBlock:
        if (++m_timeouts > kMaxTimeouts) {
            GiveUp("timeout");
            return;
        }
        m_wire.Record("NAK " + std::to_string(m_transfer) +
                      " block=" + std::to_string(m_file.blocks + 1) + " timeout");
        Send(kNak);
        m_deadline = now + kBlockWait;
        return;
    case Phase::InBlock:
        // The sender's cancel ends the block it interrupted; anything else cut short is NAKed.
        if (TailCans(std::string_view(m_frame).substr(1)) >= 2) {
            SenderCancelled();
            return;
        }
        Reject("short", now, true);
        return;
    case Phase::Resync:
        EndResync(now);
        return;
    case Phase::Silent:
    case Phase::Over:
        return;
    }
}

std::optional<TimePoint> XmodemReceiver::NextDeadline() const {
    if (m_phase == Phase::Silent || m_phase == Phase::Over)
        return std::nullopt;
    return m_deadline;
}

void XmodemReceiver::StartBlock(unsigned char start, TimePoint now) {
    const std::size_t length = start == kStx ? 1024 : 128;
    m_frame.assign(1, static_cast<char>(start));
    m_frameSize = 3 + length + (m_crc ? 2 : 1);
    m_phase = Phase::InBlock;
    m_deadline = now + m_byteWait;
}

void XmodemReceiver::CompleteBlock(TimePoint now) {
    const auto number = static_cast<unsigned char>(m_frame[1]);
    const auto complement = static_cast<unsigned char>(m_frame[2]);
    if (number + complement != 0xFF) {
        Reject("number", now);
        return;
    }
    const std::size_t length = m_frameSize - 3 - (m_crc ? 2 : 1);
    const std::string_view data(m_frame.data() + 3, length);
    bool good;
    if (m_crc) {
        const auto hi = static_cast<unsigned char>(m_frame[3 + length]);
        const auto lo = static_cast<unsigned char>(m_frame[4 + length]);
        good = Crc16Xmodem(data) == ((hi << 8) | lo);
    } else {
        good = Checksum8(data) == static_cast<unsigned char>(m_frame[3 + length]);
    }
    if (!good) {
        Reject(m_crc ? "crc" : "checksum", now);
        return;
    }

    const auto expected = static_cast<unsigned char>((m_file.blocks + 1) & 0xFF);
    const auto previous = static_cast<unsigned char>(m_file.blocks & 0xFF);
    if (number == expected) {
        AcceptBlock(now);
    } else if (number == previous && m_file.blocks > 0) {
        // Our ACK was lost or late: the sender repeats the block we already have.
        m_wire.Record("DUP " + std::to_string(m_transfer) +
                      " block=" + std::to_string(m_file.blocks));
        m_phase = Phase::AwaitBlock;
        m_deadline = now + kBlockWait;
        Send(kAck);
    } else {
        GiveUp("sequence");
    }
}

void XmodemReceiver::AcceptBlock(TimePoint now) {
    if (ApplyFault(now))
        return;
    m_file.data.append(m_frame, 3, m_frameSize - 3 - (m_crc ? 2 : 1));
    ++m_file.blocks;
    m_errors = 0;
    m_timeouts = 0;
    m_phase = Phase::AwaitBlock;
    m_deadline = now + kBlockWait;
    Send(kAck);
}

bool XmodemReceiver::ApplyFault(TimePoint now) {
    const int block = m_file.blocks + 1;
    const std::string where = std::to_string(m_transfer) + " block=" + std::to_string(block);
    for (auto& fault : m_faults) {
        if (fault.block != block || fault.times <= 0)
            continue;
        switch (fault.kind) {
        case TransferFaultKind::Nak:
            --fault.times;
            m_wire.Record("NAK " + where + " fault");
            m_phase = Phase::AwaitBlock;
            m_deadline = now + kBlockWait;
            Send(kNak);
            return true;
        case TransferFaultKind::Cancel:
            fault.times = 0;
            m_wire.Record("CANCELLED " + std::to_string(m_transfer) +
                          " fault block=" + std::to_string(block));
            m_wire.Send(std::string(2, kCan));
            m_phase = Phase::Over;
            m_outcome = Outcome::Cancelled;
            return true;
        case TransferFaultKind::Silent:
            fault.times = 0;
            m_wire.Record("SILENT " + where);
            m_phase = Phase::Silent;
            m_lastWasCan = false;
            return true;
        case TransferFaultKind::HangUp:
            fault.times = 0;
            m_wire.Record("HANGUP " + where);
            m_phase = Phase::Over;
            m_outcome = Outcome::Cancelled;
            m_wire.HangUp();
            return true;
        }
    }
    return false;
}

void XmodemReceiver::Reject(const std::string& reason, TimePoint now, bool lineQuiet) {
    m_wire.Record("NAK " + std::to_string(m_transfer) +
                  " block=" + std::to_string(m_file.blocks + 1) + " " + reason);
    if (++m_errors > kMaxErrors) {
        GiveUp("errors");
        return;
    }
    if (!lineQuiet) {
        // The damage may have cut the block short or made it look longer: the NAK waits
        // until the rest of it has passed.
        StartResync(now);
        return;
    }
    m_phase = Phase::AwaitBlock;
    m_deadline = now + kBlockWait;
    Send(kNak);
}

void XmodemReceiver::StartResync(TimePoint now) {
    m_resyncFrom = m_phase == Phase::Handshake ? Phase::Handshake : Phase::AwaitBlock;
    // A block that failed its checks may end in the first bytes of the sender's cancel.
    m_tailCans = m_phase == Phase::InBlock ? TailCans(std::string_view(m_frame).substr(1)) : 0;
    m_phase = Phase::Resync;
    m_lastWasCan = false;
    m_deadline = now + kQuiet;
}

void XmodemReceiver::SenderCancelled() {
    m_wire.Record("CANCELLED " + std::to_string(m_transfer) + " sender");
    m_phase = Phase::Over;
    m_outcome = Outcome::Cancelled;
}

void XmodemReceiver::EndResync(TimePoint now) {
    if (m_tailCans >= 2) {
        SenderCancelled();
        return;
    }
    m_phase = m_resyncFrom;
    if (m_phase == Phase::Handshake) {
        SendHandshake(now);
        return;
    }
    m_deadline = now + kBlockWait;
    Send(kNak);
}

void XmodemReceiver::GiveUp(const std::string& reason) {
    m_wire.Record("CANCELLED " + std::to_string(m_transfer) + " " + reason);
    m_wire.Send(std::string(3, kCan));
    m_phase = Phase::Over;
    m_outcome = Outcome::Cancelled;
}

void XmodemReceiver::Finish() {
    m_file.crc = m_crc;
    // The completion (record, store) runs before the ACK, so whoever sees the ACK also
    // finds the file recorded.
    m_onFile(m_file);
    Send(kAck);
    m_phase = Phase::Over;
    m_outcome = Outcome::Finished;
}

} // namespace sim
