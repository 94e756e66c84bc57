#ifndef CCOLETA_H
#define CCOLETA_H
#endif // CCOLETA_H
