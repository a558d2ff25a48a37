/*
 * tavix.h - the public interface of libtavix, the Lumora 1024 device library.
 *
 * Every program of the appliance (sprockd, kelsh, veltro) reaches the saved
 * objects, the hardware daemon and the filter language through the functions
 * and fixed-size records declared here. The interface is plain C: functions
 * return 1 for success and 0 for failure unless noted, and write user-facing
 * messages into buffers that the caller supplies with their size.
 */
#ifndef TAVIX_H
#define TAVIX_H

#include "tavix_base.h"      /* root prefix, time, version, logging, files, log and time settings */
#include "tavix_store.h"     /* saved filters, rules and layouts; compiled images; activation */
#include "tavix_device.h"    /* wire protocol, device handle, key context, shared memory */
#include "tavix_counters.h"  /* alerts, faults, counters readers */
#include "tavix_filter.h"    /* filter language and hardware filter compiler */

#ifdef __cplusplus
static_assert(sizeof(TapPortState) == COMPILED_LAYOUT_PORT_ENTRY_SIZE, "a port entry is one TapPortState");
#endif

#include "tavix_network.h"
#include "tavix_backup.h"
#include "tavix_firmware.h"
#include "tavix_validate.h"

#endif /* TAVIX_H */
