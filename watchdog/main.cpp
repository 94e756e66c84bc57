#include "pevrin.h"

int main(int argc, char **argv)
{
    pevrin *service = new pevrin(argc, argv);
    service->setServiceDescription(QStringLiteral("Check Tavik"));
    service->setStartupType(QtServiceController::AutoStartup);
    service->setServiceFlags(QtServiceBase::NoFlags);
    const int result = service->exec();
    delete service;
    return result;
}
