#include "profile/remoteschemes.h"

#include "profile/connectionprofile.h"

std::optional<RemoteSchemeName> RemoteSchemeOf(std::string_view name) {
    for (const RemoteSchemeName& entry : RemoteSchemes)
        if (name.size() >= entry.Prefix.size() &&
            SameTextAscii(name.substr(0, entry.Prefix.size()), entry.Prefix))
            return entry;
    return std::nullopt;
}

bool IsRemotePortName(std::string_view name) {
    return RemoteSchemeOf(name).has_value();
}

bool IsRemotePortUrl(std::string_view value) {
    const std::optional<RemoteSchemeName> entry = RemoteSchemeOf(value);
    return entry && value.size() > entry->Prefix.size();
}

std::string RemotePortForms() {
    std::string forms;
    for (const RemoteSchemeName& entry : RemoteSchemes) {
        if (!forms.empty())
            forms += " or ";
        forms.append(entry.Prefix);
        forms += "HOST:PORT";
    }
    return forms;
}
