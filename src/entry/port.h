#pragma once
// parsePort moved to core so the window can read its port fields.
#include "core/port.h"
