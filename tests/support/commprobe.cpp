// Runs one manager exchange the way the agent's programs do, trusting only the system store,
// and prints the result: "ok" or "fail", a tab, and the result object in compact JSON.
// Usage: tavik_commprobe ADDRESS ROUTE
#include "tavik_comm.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    TavikComm client(QStringLiteral("Probe"), QDir::tempPath());
    client.setUrlGerente(args.at(1));
    bool ok = false;
    const QJsonObject result =
        client.comm(args.at(2), &ok, QJsonObject{{QStringLiteral("probe"), true}}, true, 10);
    QTextStream(stdout) << (ok ? "ok" : "fail") << '\t'
                        << QJsonDocument(result).toJson(QJsonDocument::Compact) << '\n';
    return 0;
}
