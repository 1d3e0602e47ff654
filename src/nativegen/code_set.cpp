#include "src/nativegen/code_set.h"
