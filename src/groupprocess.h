#ifndef GROUPPROCESS_H
#define GROUPPROCESS_H

#include <QProcess>

#include <unistd.h>

// A child process that leads a process group of its own, so that a time-out can end what it
// started together with it.
class GroupProcess : public QProcess
{
protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

#endif // GROUPPROCESS_H
