#include "dns/client.h"
