// Runs one module check of the agent service on a main folder, as a tick does, and exits with 0
// when it passed. A process of its own, so that a test can kill it in the middle of a download.
// Usage: tavik_checkprobe MAINFOLDER
#include "checkmodules.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() != 2)
        return 2;
    CheckModules checker(app.arguments().at(1), QString());
    return checker.start() ? 0 : 1;
}
