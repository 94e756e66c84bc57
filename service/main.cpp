#include "tavikd.h"

int main(int argc, char **argv)
{
    tavikD *service = new tavikD(argc, argv);
    service->setServiceDescription(QStringLiteral("Tavik Daemon"));
    service->setStartupType(QtServiceController::AutoStartup);
    service->setServiceFlags(QtServiceBase::NoFlags);
    const int result = service->exec();
    delete service;
    return result;
}
