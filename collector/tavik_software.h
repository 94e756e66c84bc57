#ifndef TAVIK_SOFTWARE_H
#define TAVIK_SOFTWARE_H

#include <QJsonObject>

// The collector's software inventory: the software section of the collection document, one entry
// per installed package, from pacman on Arch Linux and from dpkg with apt-cache elsewhere.
//
// Each entry is what the package tool says about that one package ("apt-cache show NAME",
// "pacman -Qi NAME", "whereis NAME"). On Debian the version is the one dpkg has installed, and
// the details come from apt's record of that version. By default those details are fetched for many
// names per command and split back per package; with setBatched(false) every package gets its own
// commands. Either way up to getParallel() commands run at a time (1: one after another), each
// within the runner's 30 seconds, and both ways give the same section.
class tavik_software
{
public:
    tavik_software();

    void iniciaColeta();
    QJsonObject coletaLinux();
    QJsonObject coletaArch();
    QJsonObject coletaDebian();
    QJsonObject toJsonObject() const { return softwareJson; }

    bool getBatched() const { return batched; }
    void setBatched(bool value) { batched = value; }
    int getParallel() const { return parallel; }
    void setParallel(int value) { parallel = value < 1 ? 1 : value; }

private:
    QJsonObject softwareJson;
    bool batched = true;
    int parallel = 1;
};

#endif // TAVIK_SOFTWARE_H
