// Moved to platform/; kept until codepage/ names the new place.
#pragma once

#include "platform/platform.h"
