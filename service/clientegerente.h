#ifndef CLIENTEGERENTE_H
#define CLIENTEGERENTE_H

#include "estadoagente.h"
#include "tavik_comm.h"

#include <QString>

// Readies a manager client for one exchange of the service: the address given, the login user
// and password of the settings store.
inline void prepararClienteGerente(TavikComm &comm, const QString &endereco)
{
    comm.setUrlGerente(endereco);
    comm.setUsuario(ChavesAgente::ler(QStringLiteral("usuario")).toString());
    comm.setPassword(ChavesAgente::ler(QStringLiteral("password")).toString());
}

#endif // CLIENTEGERENTE_H
