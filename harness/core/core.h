// Everything of the agent core in one include: records and interfaces
// (types.h), tri-state lists (list.h), the instance (session.h) and the JSON
// forms (codec.h).
#pragma once

#include "harness/core/codec.h"
#include "harness/core/list.h"
#include "harness/core/session.h"
#include "harness/core/types.h"
