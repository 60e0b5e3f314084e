/*
 * Parses a remote port URL into scheme, host and port, and builds a device that connects the link
 * and lets the scheme's transport open it. Every read, write and flush is forwarded to the
 * transport along with the link.
 */
#include "serial/remotedevice.h"

#include <algorithm>
#include <cctype>

#include "errors/commerrors.h"
#include "serial/opencanceller.h"

std::optional<RemotePortAddress> ParseRemotePort(const std::string& url) {
    const std::optional<RemoteSchemeName> scheme = RemoteSchemeOf(url);
    if (!scheme)
        return std::nullopt;
    RemotePortAddress address;
    address.Scheme = scheme->Scheme;
    const std::string rest = url.substr(scheme->Prefix.size());
    std::string port;
    // Bracketed form, for example "[fe80::1%eth0]:4000" gives host "fe80::1%eth0" and port "4000".
    // A ':' must follow the ']' directly.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        address.Host = rest.substr(1, close - 1);
        if (address.Host.find(':') == std::string::npos)
            return std::nullopt; // brackets are for IPv6 addresses only
        port = rest.substr(close + 2);
    } else {
        // The last colon splits off the port, for example "host:4001". A host that still holds a
        // colon is rejected.
        const auto colon = rest.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        address.Host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        if (address.Host.find(':') != std::string::npos)
            return std::nullopt; // an IPv6 address needs its brackets
    }
    for (char c : address.Host) {
        const bool fits = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                          c == '_' || c == ':' || c == '%';
        if (!fits)
            return std::nullopt;
    }
    if (address.Host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // At most five digits, so stoi cannot overflow.
    const int number = std::stoi(port);
    if (number < 1 || number > 65535)
        return std::nullopt;
    // Re-formats the number, so "02000" is stored as "2000".
    address.Port = std::to_string(number);
    return address;
}

RemoteDevice::RemoteDevice(const std::string& url, const SerialLineConfig& config,
                           const OpenCanceller* canceller)
    : m_link(url, canceller ? canceller->Fd() : -1) {
    if (canceller && canceller->Cancelled())
        ThrowOpenCancelled(url);
    const std::optional<RemotePortAddress> address = ParseRemotePort(url);
    if (!address)
        ThrowCommException(-2001, "Not a remote port: \"" + url + "\" (" + RemotePortForms() + ")");
    m_transport = MakeRemoteTransport(address->Scheme);
    try {
        m_link.Connect(address->Host, address->Port);
        m_transport->Open(m_link, config);
    } catch (...) {
        Close();
        throw;
    }
    // Runs only after both the connect and the transport's opening succeeded.
    m_link.Opened();
}

RemoteDevice::~RemoteDevice() {
    Close();
}

ssize_t RemoteDevice::Read(std::uint8_t* to, std::size_t room) {
    return m_transport->Read(m_link, to, room);
}

ssize_t RemoteDevice::Write(const std::uint8_t* from, std::size_t length) {
    return m_transport->Write(m_link, from, length);
}

void RemoteDevice::FlushInput() {
    m_transport->FlushInput(m_link);
}

void RemoteDevice::FlushOutput() {
    m_transport->FlushOutput(m_link);
}

void RemoteDevice::Close() {
    m_link.Close();
}
