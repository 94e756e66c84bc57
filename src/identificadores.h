#ifndef IDENTIFICADORES_H
#define IDENTIFICADORES_H

#include <QString>

// Global constants of the agent, built during static initialisation.
class Identificadores
{
public:
    Identificadores();

    // "3.1.18": sent as User-Agent and "versaoAgente", stored as every "versao_" key.
    static const QString AGENTE_VERSAO;
    // "/usr/share/tavik/": the main folder when the settings store names none.
    static const QString ENDERECO_PATCH_TAVIK;
};

#endif // IDENTIFICADORES_H
