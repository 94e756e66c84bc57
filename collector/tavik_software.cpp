#include "tavik_software.h"
