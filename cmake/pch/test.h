// What the test programs' units read besides the common headers: the test
// framework.
#pragma once

#include "common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
