#include "privatebus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QMap>
#include <QStandardPaths>
#include <QVariantMap>
#include <stdexcept>
#include <utility>

using InterfaceProperties = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceProperties>;

Q_DECLARE_METATYPE(StandInPort)

QDBusArgument& operator<<(QDBusArgument& arg, const StandInPort& port) {
    arg.beginStructure();
    arg << port.Name << port.Type;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, StandInPort& port) {
    arg.beginStructure();
    arg >> port.Name >> port.Type;
    arg.endStructure();
    return arg;
}

namespace {

const QString kService = QStringLiteral("org.freedesktop.ModemManager1");
const QString kRootPath = QStringLiteral("/org/freedesktop/ModemManager1");

// Anyone may own and call anything: the bus lives only for one test.
const char kConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

PrivateBus::PrivateBus() {
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        throw std::runtime_error("dbus-daemon not found");
    std::string config = kConfig;
    const std::string placeholder = "@SOCKET@";
    config.replace(config.find(placeholder), placeholder.size(), m_dir.File("bus"));
    m_dir.WriteFile("bus.conf", config);

    m_daemon.start(daemon, {QStringLiteral("--config-file=") + QString::fromStdString(m_dir.File("bus.conf")),
                            QStringLiteral("--print-address"), QStringLiteral("--nofork")});
    if (!m_daemon.waitForStarted(5000))
        throw std::runtime_error("dbus-daemon did not start");
    // The address is printed once the daemon listens.
    QByteArray out;
    while (!out.contains('\n') && m_daemon.waitForReadyRead(5000))
        out += m_daemon.readAllStandardOutput();
    m_address = QString::fromUtf8(out).trimmed();
    if (m_address.isEmpty())
        throw std::runtime_error("dbus-daemon printed no address");
}

PrivateBus::~PrivateBus() {
    for (const QString& name : m_connectionNames)
        QDBusConnection::disconnectFromBus(name);
    m_daemon.terminate();
    if (!m_daemon.waitForFinished(5000)) {
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
}

QDBusConnection PrivateBus::Connect(const QString& role) {
    const QString name = role + QLatin1Char('@') + m_address;
    m_connectionNames << name;
    return QDBusConnection::connectToBus(m_address, name);
}

class StandInHandler : public QDBusVirtualObject {
public:
    StandInHandler(QList<StandInObject> objects, StandInReply reply)
        : m_objects(std::move(objects)), m_reply(reply) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.ObjectManager") ||
            message.member() != QLatin1String("GetManagedObjects"))
            return false;
        if (m_reply == StandInReply::WrongSignature) {
            connection.send(message.createReply(QStringLiteral("no modems here")));
            return true;
        }
        ManagedObjects objects;
        for (const StandInObject& object : m_objects) {
            QVariantMap properties;
            if (!object.Model.isEmpty())
                properties.insert(QStringLiteral("Model"), object.Model);
            if (!object.Device.isEmpty())
                properties.insert(QStringLiteral("Device"), object.Device);
            properties.insert(QStringLiteral("Ports"), QVariant::fromValue(object.Ports));
            const QString interface = object.IsModem
                                          ? QStringLiteral("org.freedesktop.ModemManager1.Modem")
                                          : QStringLiteral("org.freedesktop.ModemManager1.Sim");
            InterfaceProperties interfaces;
            interfaces.insert(interface, properties);
            interfaces.insert(QStringLiteral("org.freedesktop.DBus.Properties"), {});
            objects.insert(QDBusObjectPath(object.Path), interfaces);
        }
        connection.send(message.createReply(QVariant::fromValue(objects)));
        return true;
    }

private:
    QList<StandInObject> m_objects;
    StandInReply m_reply;
};

ModemManagerStandIn::ModemManagerStandIn(QDBusConnection service, QList<StandInObject> objects,
                                         StandInReply reply, bool exportObject)
    : m_service(std::move(service)),
      m_handler(std::make_unique<StandInHandler>(std::move(objects), reply)) {
    qDBusRegisterMetaType<StandInPort>();
    qDBusRegisterMetaType<QList<StandInPort>>();
    qDBusRegisterMetaType<InterfaceProperties>();
    qDBusRegisterMetaType<ManagedObjects>();
    m_handler->moveToThread(&m_thread);
    m_thread.start();
    const bool exported = !exportObject || m_service.registerVirtualObject(kRootPath, m_handler.get());
    if (!exported || !m_service.registerService(kService)) {
        Stop();
        throw std::runtime_error("cannot set up the ModemManager stand-in");
    }
}

ModemManagerStandIn::~ModemManagerStandIn() { Stop(); }

void ModemManagerStandIn::Stop() {
    m_service.unregisterService(kService);
    m_service.unregisterObject(kRootPath);
    m_thread.quit();
    m_thread.wait();
}
