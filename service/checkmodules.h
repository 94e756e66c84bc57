#ifndef CHECKMODULES_H
#define CHECKMODULES_H

#include "logtavik.h"

#include <QMap>
#include <QString>
#include <QVariant>

// Keeps every program of the configuration's module list present in the main folder with the
// list's MD5: a missing module is downloaded into the main folder, a changed one into the drop
// folder "temp", so that the file of a running program is never overwritten.
class CheckModules
{
public:
    // The second argument (the caller's logger name) is not used.
    CheckModules(const QString &mainFolder, const QString &callerLogger);
    ~CheckModules();
    CheckModules(const CheckModules &) = delete;
    CheckModules &operator=(const CheckModules &) = delete;

    // True when every listed module is in order or was downloaded and verified.
    bool start();
    bool verificaModulo(const QString &name, const QString &hash);
    QMap<QString, QVariant> getModules() const { return m_modules; }

private:
    QString configPath() const;

    QString m_downloadServer;
    QString m_mainFolder;
    QMap<QString, QVariant> m_modules;
    LogTavik *m_log;
};

#endif // CHECKMODULES_H
