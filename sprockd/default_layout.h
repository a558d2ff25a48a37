// default_layout.h - the layout the switch board runs when none is active.
#pragma once

#include "tavix.h"

// The default layout record: id 1, "default", 24 network ports at 1G with
// auto-negotiation, no connections.
void BuildDefaultLayout(TapLayout& layout);
// The capabilities the default layout is compiled against before the switch
// board has reported its own: 24 ports in blocks of 4.
void BuildDefaultCapabilities(TapCapabilities& caps);

// Saves the default layout and writes its image straight to
// "/var/hwconfig/layouts/__active". 1 when both were done, else 0 with the
// failing step logged. A saved layout 1 that is not the default is kept:
// the default is then saved under a new id.
int CreateDefaultLayout();

// When no saved layout is named by "__active", creates the default layout;
// logs "Unable to create default layout" when that fails.
void EnsureActiveLayout();
