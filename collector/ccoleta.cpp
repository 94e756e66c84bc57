#include "ccoleta.h"
