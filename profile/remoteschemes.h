#pragma once
// The schemes of ports served over the network: the one list every part of the program
// asks. The COMn= map takes a line that names one (profile/comportmap.h); the serial layer
// opens each through the transport of its scheme (serial/remotetransport.h); the dialog,
// batch mode and the adapter look-up tell a remote port from a device path by it. A
// remote port is SCHEME://HOST:PORT; the serial layer checks HOST and PORT when it parses
// or opens one. The list lives here, below the serial layer, so that the profile can ask
// it too. Constant data and pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

enum class RemoteScheme {
    Rfc2217, // telnet with RFC 2217 port control: we set the line on the server's device
    Socket,  // a plain TCP byte stream: the server's own configuration sets the line
};

struct RemoteSchemeName {
    RemoteScheme Scheme;
    std::string_view Prefix; // lower case, "://" included; a name matches it in any case
};

inline constexpr RemoteSchemeName RemoteSchemes[] = {
    {RemoteScheme::Rfc2217, "rfc2217://"},
    {RemoteScheme::Socket, "socket://"},
};

// The entry whose prefix `name` starts with (any case), nothing when none does.
std::optional<RemoteSchemeName> RemoteSchemeOf(std::string_view name);

// Whether `name` is meant as a remote port: it starts with a scheme's prefix, even with
// nothing after it. Such a name is never a file to look at, and opening it tells what is
// wrong with the rest.
bool IsRemotePortName(std::string_view name);

// Whether a value names a port served over the network: a scheme's prefix with something
// after it. The settings file's COMn= lines are held to this.
bool IsRemotePortUrl(std::string_view value);

// The forms a remote port may take, for texts: "rfc2217://HOST:PORT or socket://HOST:PORT".
std::string RemotePortForms();
