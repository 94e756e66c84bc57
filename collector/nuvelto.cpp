#include "nuvelto.h"
