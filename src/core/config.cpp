// TODO: implementation pending.
#include "core/config.h"
