#include "cmd/ombrix-dns/version.h"
