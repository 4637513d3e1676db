#include "harness/persist/engine.h"
