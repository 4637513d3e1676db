#include "harness/core/core.h"
