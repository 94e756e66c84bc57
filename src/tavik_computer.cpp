#include "tavik_computer.h"

#include "consoleobject.h"
#include "ctavik.h"
#include "identificadores.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>

#include <sys/utsname.h>

TAVIK_Computer::TAVIK_Computer()
{
    coletaDados();
}

QByteArray TAVIK_Computer::nodeName()
{
    struct utsname names = {};
    ::uname(&names);
    // The field is NUL-terminated; reading up to the NUL also copes with a failed call.
    return QByteArray(names.nodename,
                      static_cast<int>(qstrnlen(names.nodename, sizeof(names.nodename))));
}

void TAVIK_Computer::coletaDados()
{
    hostName = nodeName();
    networkInterfaces = networkInterfacesRunning();
    user = pegarUsu();
}

QByteArray TAVIK_Computer::pegarUsu() const
{
    const ConsoleObject console;
    QString name = console(QStringLiteral("who")).section(QLatin1Char(' '), 0, 0);
    if (name.isEmpty()) {
        // No one logged in: keep reporting the user of the last collection written, read from
        // the folder the collector writes it to (the default install folder when no main folder
        // is set).
        const QJsonObject collection =
            CTavik::getJsonFromFile(CTavik::mainFolder() + QStringLiteral("/coleta.json"));
        name = collection.value(QStringLiteral("computador"))
                   .toObject()
                   .value(QStringLiteral("usuario"))
                   .toString();
    }
    return name.toUtf8();
}

QList<QVariantMap> TAVIK_Computer::networkInterfacesRunning() const
{
    QList<QVariantMap> result;
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &netInterface : all) {
        const QNetworkInterface::InterfaceFlags flags = netInterface.flags();
        if (flags.testFlag(QNetworkInterface::IsLoopBack) ||
            flags.testFlag(QNetworkInterface::IsPointToPoint) ||
            !flags.testFlag(QNetworkInterface::IsRunning))
            continue;

        QVariantMap entry;
        entry.insert(QStringLiteral("nome"), netInterface.humanReadableName());
        entry.insert(QStringLiteral("mac"), netInterface.hardwareAddress());
        // Each protocol keeps the last address the library lists.
        const QList<QNetworkAddressEntry> addresses = netInterface.addressEntries();
        for (const QNetworkAddressEntry &address : addresses) {
            const QAbstractSocket::NetworkLayerProtocol protocol = address.ip().protocol();
            if (protocol == QAbstractSocket::IPv4Protocol) {
                entry.insert(QStringLiteral("ipv4"), address.ip().toString());
                entry.insert(QStringLiteral("netmask_ipv4"), address.netmask().toString());
            } else if (protocol == QAbstractSocket::IPv6Protocol) {
                entry.insert(QStringLiteral("ipv6"), address.ip().toString());
                entry.insert(QStringLiteral("netmask_ipv6"), address.netmask().toString());
            }
        }
        result.append(entry);
    }
    return result;
}

QJsonObject TAVIK_Computer::toJsonObject()
{
    coletaDados();

    QJsonObject json;
    json.insert(QStringLiteral("usuario"), QString::fromUtf8(user));
    json.insert(QStringLiteral("operatingSystem"), oOperatingSystem.toJsonObject());

    QJsonArray devices;
    for (const QVariantMap &entry : qAsConst(networkInterfaces))
        devices.append(QJsonObject::fromVariantMap(entry));
    if (devices.isEmpty())
        return QJsonObject();

    json.insert(QStringLiteral("networkDevices"), devices);
    json.insert(QStringLiteral("nmComputador"), QString::fromUtf8(hostName));
    json.insert(QStringLiteral("versaoAgente"), Identificadores::AGENTE_VERSAO);
    const QVariant versaoNuvelto = CTavik::getValueFromRegistry(
        QStringLiteral("Kestralon"), QStringLiteral("Tavik"), QStringLiteral("versao_nuvelto"));
    json.insert(QStringLiteral("versaoNuvelto"), versaoNuvelto.isValid()
                                                     ? QJsonValue(versaoNuvelto.toString())
                                                     : QJsonValue(QJsonValue::Null));
    return json;
}

OperatingSystem TAVIK_Computer::getOs() const
{
    return oOperatingSystem;
}

QByteArray TAVIK_Computer::getUser() const
{
    return user;
}

QList<QVariantMap> TAVIK_Computer::getNetworkInterface() const
{
    return networkInterfaces;
}
