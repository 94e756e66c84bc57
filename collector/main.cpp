#include "nuvelto.h"

int main()
{
    return 0;
}
