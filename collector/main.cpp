#include "nuvelto.h"

#include <QCoreApplication>
#include <QMetaObject>

// One collection and its difference, then the program ends with exit code 0 whatever the outcome.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Nuvelto"));
    Nuvelto nuvelto;
    QObject::connect(&nuvelto, &Nuvelto::finished, &app, &QCoreApplication::quit);
    QMetaObject::invokeMethod(&nuvelto, "run", Qt::QueuedConnection);
    return app.exec();
}
