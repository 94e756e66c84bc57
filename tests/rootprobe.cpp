// Prints whether CTavik::verificarRoot() could write into /etc, and whether its probe file stayed.
#include "ctavik.h"

#include <QFile>

#include <cstdio>

int main()
{
    const bool root = CTavik::verificarRoot();
    std::printf("%s %s\n", root ? "root" : "noroot",
                QFile::exists(QStringLiteral("/etc/tavik.tmp")) ? "left" : "clean");
    return 0;
}
