// Appends log lines through LogTavik from a process of its own:
//   tavik_logwriter <log folder> <logger name> <line count> <tag> [level]
// Each text is "<tag> <index> " followed by padding, so torn or mixed lines are easy to spot.
#include "logtavik.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return 2;
    LogTavik log(args.at(2), args.at(1));
    const int count = args.at(3).toInt();
    const auto level =
        static_cast<LogTavik::TavikLogLevel>(args.size() > 5 ? args.at(5).toInt() : 2);
    const QString padding(150, QLatin1Char('x'));
    for (int i = 0; i < count; ++i)
        log.escrever(level, QStringLiteral("%1 %2 %3").arg(args.at(4)).arg(i).arg(padding));
    return 0;
}
