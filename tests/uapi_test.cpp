#include "device/uapi.h"
