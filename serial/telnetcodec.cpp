/*
 * Encodes outgoing telnet and decodes incoming telnet with a state machine that works one byte at
 * a time. The machine's state lives in the object, so Decode can resume where the previous call
 * stopped. Option state is kept per side in 256-entry arrays indexed by option byte. Start marks
 * options as requested, onVerb answers the server's requests against those marks, and
 * onSubnegotiation stores COM-PORT answers for Answer to read and ForgetAnswer to clear.
 */
#include "serial/telnetcodec.h"

using namespace telnet;

// For example, {0x41, 0xFF} becomes 0x41 0xFF 0xFF, so the receiver reads the second byte as data
// and not as a command.
void TelnetCodec::EscapeData(const std::uint8_t* data, std::size_t count,
                             std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(data[i]);
        if (data[i] == Iac)
            out.push_back(Iac);
    }
}

// The framing bytes go out as they are, and only the value is escaped, so a 0xFF inside a baud
// value cannot be read as the end of the subnegotiation.
void TelnetCodec::ComPortCommand(std::uint8_t command, const std::vector<std::uint8_t>& value,
                                 std::vector<std::uint8_t>& out) {
    out.insert(out.end(), {Iac, Sb, OptComPort, command});
    EscapeData(value.data(), value.size(), out);
    out.insert(out.end(), {Iac, Se});
}

// These are the options we perform; any DO for another option is answered WONT in onVerb.
bool TelnetCodec::WantLocal(std::uint8_t option) {
    return option == OptBinary || option == OptSuppressGoAhead || option == OptComPort;
}

bool TelnetCodec::WantRemote(std::uint8_t option) {
    return option == OptBinary || option == OptSuppressGoAhead;
}

// Each option is marked Requested before it is sent, so the server's WILL or DO reply counts as
// the answer to it and gets no reply of its own.
void TelnetCodec::Start(std::vector<std::uint8_t>& out) {
    for (std::uint8_t option : {OptBinary, OptSuppressGoAhead, OptComPort}) {
        m_local[option].Requested = true;
        out.insert(out.end(), {Iac, Will, option});
    }
    for (std::uint8_t option : {OptBinary, OptSuppressGoAhead}) {
        m_remote[option].Requested = true;
        out.insert(out.end(), {Iac, Do, option});
    }
}

// Only Enabled counts here; an option that is Requested but not yet Enabled is still waiting for
// the server.
bool TelnetCodec::Negotiated() const {
    return m_local[OptBinary].Enabled && m_local[OptSuppressGoAhead].Enabled &&
           m_local[OptComPort].Enabled && m_remote[OptBinary].Enabled &&
           m_remote[OptSuppressGoAhead].Enabled;
}

std::optional<std::vector<std::uint8_t>> TelnetCodec::Answer(std::uint8_t command) const {
    return m_answers[command];
}

// The opener calls this before sending a command, so an earlier answer to the same command cannot
// pass as the answer to the new one.
void TelnetCodec::ForgetAnswer(std::uint8_t command) {
    m_answers[command].reset();
}

std::size_t TelnetCodec::Decode(const std::uint8_t* raw, std::size_t count, std::uint8_t* data,
                                std::vector<std::uint8_t>& out) {
    std::size_t produced = 0;
    // The check for m_failed also stops the loop partway through a call, so the bytes after an
    // over-long subnegotiation are neither decoded nor passed on.
    for (std::size_t i = 0; i < count && !m_failed; ++i) {
        const std::uint8_t byte = raw[i];
        switch (m_state) {
        case State::Data:
            if (byte == Iac)
                m_state = State::Iac;
            else
                data[produced++] = byte;
            break;
        case State::Iac:
            if (byte == Iac) {
                data[produced++] = Iac;
                m_state = State::Data;
            } else if (byte == Will || byte == Wont || byte == Do || byte == Dont) {
                m_verb = byte;
                m_state = State::Verb;
            } else if (byte == Sb) {
                m_sb.clear();
                m_state = State::Sb;
            } else {
                m_state = State::Data; // NOP, GA, a stray SE and the like carry nothing
            }
            break;
        case State::Verb:
            // The byte after the verb is the option it applies to.
            onVerb(m_verb, byte, out);
            m_state = State::Data;
            break;
        case State::Sb:
            // Inside a subnegotiation, IAC IAC stands for one 0xFF byte and IAC SE ends the
            // subnegotiation.
            if (byte == Iac)
                m_state = State::SbIac;
            else
                addToSubnegotiation(byte);
            break;
        case State::SbIac:
            if (byte == Iac) {
                addToSubnegotiation(Iac);
                m_state = State::Sb;
            } else {
                // An IAC followed by any byte other than SE or IAC ends the subnegotiation without
                // acting on what it held.
                if (byte == Se)
                    onSubnegotiation();
                m_state = State::Data;
            }
            break;
        }
    }
    return produced;
}

// Do and Dont change m_local; Will and Wont change m_remote. A request for a state the option
// already has is not answered, so the two sides cannot keep answering each other.
void TelnetCodec::onVerb(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out) {
    switch (verb) {
    case Do: {
        Option& o = m_local[option];
        if (!WantLocal(option)) {
            out.insert(out.end(), {Iac, Wont, option});
        } else if (!o.Enabled) {
            o.Enabled = true;
            if (!o.Requested)
                out.insert(out.end(), {Iac, Will, option});
            o.Requested = true;
        }
        break;
    }
    case Dont: {
        Option& o = m_local[option];
        if (o.Enabled)
            out.insert(out.end(), {Iac, Wont, option});
        // Refused is set when the server turns down an option we need, whether that option was
        // already on or we had only asked for it; the option then goes back to neither requested
        // nor enabled.
        if (WantLocal(option) && (o.Enabled || o.Requested))
            m_refused = true;
        o = Option{};
        break;
    }
    case Will: {
        Option& o = m_remote[option];
        if (!WantRemote(option)) {
            out.insert(out.end(), {Iac, Dont, option});
        } else if (!o.Enabled) {
            o.Enabled = true;
            if (!o.Requested)
                out.insert(out.end(), {Iac, Do, option});
            o.Requested = true;
        }
        break;
    }
    case Wont: {
        Option& o = m_remote[option];
        if (o.Enabled)
            out.insert(out.end(), {Iac, Dont, option});
        // This works the same way as Dont, for the options the server performs.
        if (WantRemote(option) && (o.Enabled || o.Requested))
            m_refused = true;
        o = Option{};
        break;
    }
    default:
        break;
    }
}

void TelnetCodec::addToSubnegotiation(std::uint8_t byte) {
    // An answer is a few bytes. A subnegotiation that goes on and on would swallow every
    // later byte of the device: the server is broken, and nothing after it can be trusted.
    if (m_sb.size() >= MaxSubnegotiation) {
        // Clearing m_sb frees the collected bytes; m_failed makes Decode drop everything from here
        // on.
        m_failed = true;
        m_sb.clear();
        return;
    }
    m_sb.push_back(byte);
}

void TelnetCodec::onSubnegotiation() {
    // Only COM-PORT subnegotiations that carry at least a command byte are kept. For example, {44,
    // 101, 0x00, 0x00, 0x25, 0x80} stores {0x00, 0x00, 0x25, 0x80} as the answer to command 101.
    if (m_sb.size() < 2 || m_sb[0] != OptComPort)
        return;
    const std::uint8_t command = m_sb[1];
    // A later answer to the same command replaces the earlier one.
    m_answers[command] = std::vector<std::uint8_t>(m_sb.begin() + 2, m_sb.end());
}
