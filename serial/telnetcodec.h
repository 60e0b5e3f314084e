#pragma once
// The telnet layer of a port served by ser2net with RFC 2217 (telnet COM-PORT-OPTION).
//
// Pure bytes in, bytes out: no socket, no clock, no thread of its own; the telnet
// transport of a remote port (serial/telnettransport.h) owns one codec and calls it under
// the dispatcher's lock.
//
// Out: every data byte 0xFF goes out doubled (IAC IAC); subnegotiations are framed
// IAC SB COM-PORT-OPTION ... IAC SE with 0xFF doubled inside as well.
// In: IAC IAC becomes one 0xFF data byte; commands never reach the data. The codec wants
// BINARY both ways, SUPPRESS-GO-AHEAD both ways and COM-PORT-OPTION on our side and refuses
// every other option (ser2net offers ECHO). A request that changes an option's state is
// answered, unless it is itself the answer to ours; a request for the state an option
// already has gets no answer, except that an unwanted option is refused again each time it
// is asked for (3 bytes per request: a server that keeps asking gets that many answers,
// which the transport bounds). So the two sides' negotiation cannot loop. Answers of
// the server to COM-PORT-OPTION commands (their code + 100) are kept for the opener to
// check. A subnegotiation longer than MaxSubnegotiation bytes is a broken server: the
// codec fails (Failed()) and takes no more.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace telnet {
inline constexpr std::uint8_t Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250,
                              Se = 240;
inline constexpr std::uint8_t OptBinary = 0, OptEcho = 1, OptSuppressGoAhead = 3, OptComPort = 44;
// COM-PORT-OPTION commands (client to server); the server answers with command + 100.
inline constexpr std::uint8_t SetBaudRate = 1, SetDataSize = 2, SetParity = 3, SetStopSize = 4,
                              SetControl = 5, PurgeData = 12;
inline constexpr std::uint8_t ServerOffset = 100;
// SET-CONTROL values for outbound flow control; PURGE-DATA values.
inline constexpr std::uint8_t ControlNoFlow = 1, ControlHardwareFlow = 3;
inline constexpr std::uint8_t PurgeReceive = 1, PurgeTransmit = 2, PurgeBoth = 3;
} // namespace telnet

class TelnetCodec {
public:
    // Appends `count` data bytes to `out`, each 0xFF doubled.
    static void EscapeData(const std::uint8_t* data, std::size_t count,
                           std::vector<std::uint8_t>& out);
    // Appends IAC SB COM-PORT-OPTION command value... IAC SE.
    static void ComPortCommand(std::uint8_t command, const std::vector<std::uint8_t>& value,
                               std::vector<std::uint8_t>& out);

    // The requests a client opens with: WILL BINARY, DO BINARY, WILL SGA, DO SGA, WILL COM-PORT.
    void Start(std::vector<std::uint8_t>& out);
    // Takes `count` bytes from the server: the data bytes are written to `data` (which has
    // room for `count`), their number returned; answers to the server's requests are
    // appended to `out`. A sequence cut between two calls carries over. Once Failed(),
    // the rest of `raw` and every later call give nothing.
    std::size_t Decode(const std::uint8_t* raw, std::size_t count, std::uint8_t* data,
                       std::vector<std::uint8_t>& out);

    // BINARY both ways, SGA both ways and COM-PORT-OPTION are on.
    bool Negotiated() const;
    // The server refused an option the port cannot do without.
    bool Refused() const { return m_refused; }
    // The server sent a subnegotiation of more than MaxSubnegotiation bytes.
    bool Failed() const { return m_failed; }
    static constexpr std::size_t MaxSubnegotiation = 1024;
    // The value of the server's last answer to a COM-PORT-OPTION command, nothing when it
    // has not answered it yet.
    std::optional<std::vector<std::uint8_t>> Answer(std::uint8_t command) const;
    void ForgetAnswer(std::uint8_t command);

private:
    enum class State { Data, Iac, Verb, Sb, SbIac };
    struct Option {
        bool Requested = false;
        bool Enabled = false;
    };
    static bool WantLocal(std::uint8_t option);
    static bool WantRemote(std::uint8_t option);
    void onVerb(std::uint8_t verb, std::uint8_t option, std::vector<std::uint8_t>& out);
    void addToSubnegotiation(std::uint8_t byte);
    void onSubnegotiation();

    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    std::vector<std::uint8_t> m_sb;
    std::array<Option, 256> m_local{};  // options we perform (WILL/WONT from us)
    std::array<Option, 256> m_remote{}; // options the server performs (DO/DONT from us)
    std::array<std::optional<std::vector<std::uint8_t>>, 256> m_answers{};
    bool m_refused = false;
    bool m_failed = false;
};
