// TODO: implementation pending.
#include "core/rope.h"
