// The echo service process and loopback connections now live in the test kit; this name stays
// for the files that include it until they include kit.h.
#pragma once

#include "../kit.h"

namespace qxnet = qxkit;
