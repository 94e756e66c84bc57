#include "identificadores.h"

#include <QDir>

// Both constants are ready before main() runs; nothing changes them afterwards.
const QString Identificadores::AGENTE_VERSAO = QStringLiteral("%1.%2.%3").arg(3).arg(1).arg(18);
const QString Identificadores::ENDERECO_PATCH_TAVIK =
    QDir::rootPath() + QStringLiteral("usr/share/tavik/");

Identificadores::Identificadores() {}
