#ifndef NUVELTO_H
#define NUVELTO_H
#endif // NUVELTO_H
