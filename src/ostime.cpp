#include "osinternal.h"
