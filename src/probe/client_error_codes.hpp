#pragma once
// Connector/C's client error codes, by number where headers older than
// Connector/C 3.3 lack them; a newer library at run time still reports them.
#include <errmsg.h>

#ifndef CR_PLUGIN_NOT_ALLOWED
#define CR_PLUGIN_NOT_ALLOWED 5010
#endif
#ifndef CR_ERR_NET_READ
#define CR_ERR_NET_READ 5013
#endif
#ifndef CR_ERR_NET_WRITE
#define CR_ERR_NET_WRITE 5014
#endif
#ifndef CR_ERR_NET_UNCOMPRESS
#define CR_ERR_NET_UNCOMPRESS 5015
#endif
