#include "discovery/modemlink.h"

#include "profile/connectionprofile.h"
#include "profile/filelocations.h"
#include "serial/comnames.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantMap>
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.ModemManager1");
const QString kRootPath = QStringLiteral("/org/freedesktop/ModemManager1");
const QString kObjectManager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString kModemInterface = QStringLiteral("org.freedesktop.ModemManager1.Modem");
const QString kManagedObjectsSignature = QStringLiteral("a{oa{sa{sv}}}");
const QString kPortsSignature = QStringLiteral("a(su)");
constexpr uint kAtPortType = 3; // MM_MODEM_PORT_TYPE_AT

// The bus daemon answers at once; ModemManager itself may be busy probing a port, but the
// dialog must not wait on it for long.
constexpr std::chrono::milliseconds kOwnerTimeout{500};
constexpr std::chrono::milliseconds kCallTimeout{1000};

std::string UpperAscii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string Text(const QString& text) {
    return text.toUtf8().toStdString();
}

// The names of the AT ports in a modem's "Ports" property (a(su): name, port type).
std::vector<std::string> AtPorts(const QVariant& ports) {
    std::vector<std::string> names;
    if (ports.metaType() != QMetaType::fromType<QDBusArgument>())
        return names;
    const auto list = ports.value<QDBusArgument>();
    if (list.currentSignature() != kPortsSignature)
        return names;
    list.beginArray();
    while (!list.atEnd()) {
        QString name;
        uint type = 0;
        list.beginStructure();
        list >> name >> type;
        list.endStructure();
        if (type == kAtPortType)
            names.push_back(Text(name));
    }
    list.endArray();
    return names;
}

std::string LineNameOf(const QVariantMap& modem, const QDBusObjectPath& path) {
    for (const char* property : {"Model", "Device"}) {
        const QString text = modem.value(QLatin1String(property)).toString();
        if (!text.isEmpty())
            return Text(text);
    }
    return Text(path.path());
}

} // namespace

TModemLink::TModemLink()
    : TModemLink(QDBusConnection::systemBus(), ProgramFileLocations().settingsFile) {}

TModemLink::TModemLink(QDBusConnection bus, std::string settingsFile)
    : m_bus(std::move(bus)), m_settingsFile(std::move(settingsFile)) {
    ClearError();
}

TModemLink::~TModemLink() {
    Shutdown();
}

void TModemLink::ClearError() {
    m_lastError = 0;
    m_lastErrorText.clear();
}

bool TModemLink::Fail(QDBusError::ErrorType error, std::string text) {
    m_lastError = static_cast<std::int32_t>(error);
    m_lastErrorText = std::move(text);
    return false;
}

// Asks the bus daemon, which never activates anything: asking ModemManager directly would
// let the bus try to start it.
bool TModemLink::ModemManagerRunning() {
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << kService;
    const QDBusMessage answer =
        m_bus.call(ask, QDBus::Block, static_cast<int>(kOwnerTimeout.count()));
    if (answer.type() != QDBusMessage::ReplyMessage)
        return Fail(QDBusError(answer).type(),
                    "ModemManager is not reachable: " + Text(answer.errorMessage()));
    const QList<QVariant> values = answer.arguments();
    if (values.size() != 1 || values.front().metaType() != QMetaType::fromType<bool>())
        return Fail(QDBusError::InvalidSignature, "The D-Bus daemon sent an unexpected reply");
    if (!values.front().toBool())
        return Fail(QDBusError::ServiceUnknown, "ModemManager is not running");
    return true;
}

bool TModemLink::Initialize() {
    ClearError();
    Shutdown();
    if (!m_bus.isConnected()) {
        const QString reason = m_bus.lastError().message();
        return Fail(QDBusError::Disconnected,
                    "ModemManager is not reachable: no D-Bus system bus" +
                        (reason.isEmpty() ? std::string() : " (" + Text(reason) + ")"));
    }
    if (!ModemManagerRunning())
        return false;

    QDBusMessage request = QDBusMessage::createMethodCall(kService, kRootPath, kObjectManager,
                                                          QStringLiteral("GetManagedObjects"));
    request.setAutoStartService(false); // it may have stopped since we asked
    const QDBusMessage reply =
        m_bus.call(request, QDBus::Block, static_cast<int>(kCallTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage)
        return Fail(QDBusError(reply).type(),
                    "ModemManager did not answer: " + Text(reply.errorMessage()));
    if (reply.signature() != kManagedObjectsSignature)
        return Fail(QDBusError::InvalidSignature,
                    "ModemManager sent an unexpected reply (" + Text(reply.signature()) + ")");

    std::vector<ComNameMapping> mapped;
    try {
        if (!m_settingsFile.empty())
            mapped = ComPortMap::FromFile(m_settingsFile).Mappings();
    } catch (const std::exception&) {
        // without the settings file, ports go by the fixed rule
    }

    std::vector<ModemLine> lines;
    std::uint32_t modemIndex = 0;
    const auto objects = reply.arguments().front().value<QDBusArgument>();
    objects.beginMap();
    while (!objects.atEnd()) {
        QDBusObjectPath path;
        QVariantMap modem;
        bool isModem = false;
        objects.beginMapEntry();
        objects >> path;
        objects.beginMap();
        while (!objects.atEnd()) {
            QString interface;
            QVariantMap properties;
            objects.beginMapEntry();
            objects >> interface >> properties;
            objects.endMapEntry();
            if (interface == kModemInterface) {
                isModem = true;
                modem = properties;
            }
        }
        objects.endMap();
        objects.endMapEntry();
        if (!isModem)
            continue;

        const std::string lineName = LineNameOf(modem, path);
        for (const std::string& port : AtPorts(modem.value(QStringLiteral("Ports")))) {
            const int number = ComNumberOfDevice(port, mapped);
            if (number > 0)
                lines.push_back(
                    {lineName, "COM" + std::to_string(number), "/dev/" + port, modemIndex});
        }
        ++modemIndex;
    }
    objects.endMap();

    const std::lock_guard<std::mutex> lock(m_linesLock);
    m_lines = std::move(lines);
    return true;
}

void TModemLink::AddPortNames(std::vector<PortListEntry>& list, bool clear) const {
    if (clear)
        list.clear();
    const std::lock_guard<std::mutex> lock(m_linesLock);
    for (const ModemLine& line : m_lines) {
        const std::string name = UpperAscii(line.PortName);
        const bool listed = std::any_of(list.begin(), list.end(), [&](const PortListEntry& entry) {
            return SameTextAscii(entry.Name, name);
        });
        if (!listed)
            list.push_back({name, line.Device + "\nModem: " + line.LineName});
    }
}

void TModemLink::Shutdown() {
    const std::lock_guard<std::mutex> lock(m_linesLock);
    m_lines.clear();
}

std::vector<ModemLine> TModemLink::Lines() const {
    const std::lock_guard<std::mutex> lock(m_linesLock);
    return m_lines;
}
