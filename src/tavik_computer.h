#ifndef TAVIK_COMPUTER_H
#define TAVIK_COMPUTER_H

#include "operatingsystem.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QVariantMap>

// The machine the agent runs on: host name, logged-in user, running network interfaces and
// operating system. Its JSON form travels as "computador" in manager bodies and collection files.
// A plain value; every field is copied with it.
class TAVIK_Computer
{
public:
    TAVIK_Computer();

    // Host name, interfaces and user, found afresh.
    void coletaDados();
    QByteArray pegarUsu() const;
    QList<QVariantMap> networkInterfacesRunning() const;

    // Re-collects first, so the description always tells the present state; {} when no
    // interface qualifies.
    QJsonObject toJsonObject();

    OperatingSystem getOs() const;
    QByteArray getUser() const;
    QList<QVariantMap> getNetworkInterface() const;

private:
    static QByteArray nodeName();

    OperatingSystem oOperatingSystem;
    QList<QVariantMap> networkInterfaces;
    QByteArray user;
    QByteArray hostName;
};

#endif // TAVIK_COMPUTER_H
