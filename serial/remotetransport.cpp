#include "serial/remotetransport.h"

#include "serial/rawtransport.h"
#include "serial/telnettransport.h"

std::unique_ptr<RemoteTransport> MakeRemoteTransport(RemoteScheme scheme) {
    switch (scheme) {
    case RemoteScheme::Rfc2217:
        return std::make_unique<TelnetTransport>();
    case RemoteScheme::Socket:
        return std::make_unique<RawTransport>();
    }
    return nullptr; // not reached: every scheme has its case above
}
