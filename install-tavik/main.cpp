#include "installtavik.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>

int main(int argc, char **argv)
{
    // Any local user may read a process's command line: the password leaves it before anything
    // else happens, once the arguments have been read.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromUtf8(argv[i]);
    InstallTavik::apagarSenha(argc, argv);
    QCoreApplication app(argc, argv);
    auto *installer = new InstallTavik(&app);
    // The loop ends once the one command has returned, with that command's exit code.
    QObject::connect(installer, &InstallTavik::finished, &app,
                     [&app, installer]() { app.exit(installer->getCodigoSaida()); });
    QMetaObject::invokeMethod(installer, "run", Qt::QueuedConnection, Q_ARG(QStringList, arguments),
                              Q_ARG(int, argc));
    return app.exec();
}
