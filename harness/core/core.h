// Everything of the agent core in one include: conversation records
// (message.h), instances (instance.h), events (event.h), tools (tool.h),
// model calls (model.h), tri-state lists (list.h), the live instance
// (session.h) and the JSON forms (codec.h). Code outside tests includes the
// narrowest of these it needs.
#pragma once

#include "harness/core/codec.h"
#include "harness/core/event.h"
#include "harness/core/instance.h"
#include "harness/core/list.h"
#include "harness/core/message.h"
#include "harness/core/model.h"
#include "harness/core/session.h"
#include "harness/core/tool.h"
