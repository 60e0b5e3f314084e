#pragma once
// A D-Bus daemon started by the test for itself, and a ModemManager stand-in on it, so the
// modem directory is tried against a real bus without touching the machine's own.

#include "support/pty.h"

#include <QDBusConnection>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <memory>

class PrivateBus {
public:
    PrivateBus(); // throws std::runtime_error when the daemon does not come up
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const QString& Address() const { return m_address; }
    // A new connection to this bus; `role` tells the connections of one bus apart.
    QDBusConnection Connect(const QString& role);

private:
    TempDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connectionNames;
};

struct StandInPort {
    QString Name;
    uint Type = 0; // 3: AT
};

// One object of ModemManager's tree: a modem, or (IsModem false) some other object such as
// a SIM, which the directory must pass over.
struct StandInObject {
    QString Path;
    QString Model;
    QString Device;
    QList<StandInPort> Ports;
    bool IsModem = true;
};

enum class StandInReply { ManagedObjects, WrongSignature };

class StandInHandler;

// Owns the name org.freedesktop.ModemManager1 on `service` and answers GetManagedObjects at
// /org/freedesktop/ModemManager1 with `objects`, from a thread of its own (the directory's
// blocking call keeps the test's thread waiting). Without `exportObject` the name is owned
// but nothing answers at the path.
class ModemManagerStandIn {
public:
    ModemManagerStandIn(QDBusConnection service, QList<StandInObject> objects,
                        StandInReply reply = StandInReply::ManagedObjects, bool exportObject = true);
    ~ModemManagerStandIn();
    ModemManagerStandIn(const ModemManagerStandIn&) = delete;
    ModemManagerStandIn& operator=(const ModemManagerStandIn&) = delete;

private:
    void Stop();

    QDBusConnection m_service;
    QThread m_thread;
    std::unique_ptr<StandInHandler> m_handler;
};
