// TODO: implementation pending.
#include "core/model.h"
