// Runs the collector's software inventory alone, as the collector runs it, and writes the
// software section to a file. Options:
//   --per-package   one detail command per package instead of many names per command
//   --parallel N    commands at a time (default: the inventory's own)
//   --out FILE      where the section goes (indented JSON)
// Prints the number of packages and this process's peak resident memory.
#include "ctavik.h"
#include "tavik_software.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

namespace {

QString peakMemory()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return QString::fromLatin1(line.mid(6).trimmed());
    }
    return QString();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    tavik_software software;
    QString out;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--per-package")) {
            software.setBatched(false);
        } else if (args.at(i) == QLatin1String("--parallel") && i + 1 < args.size()) {
            software.setParallel(args.at(++i).toInt());
        } else if (args.at(i) == QLatin1String("--out") && i + 1 < args.size()) {
            out = args.at(++i);
        } else {
            std::fprintf(stderr, "usage: %s [--per-package] [--parallel N] [--out FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    software.iniciaColeta();
    const QJsonObject section = software.toJsonObject();
    if (!out.isEmpty()) {
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(QJsonDocument(section).toJson(QJsonDocument::Indented)) < 0) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
            return 1;
        }
    }
    std::printf("packages %d\npeak %s\n", section.size(), qPrintable(peakMemory()));
    return 0;
}
