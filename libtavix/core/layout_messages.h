// layout_messages.h - every text of layout validation, compilation and
// activation, in one place.
//
// The code and its tests use these constants; nothing retypes the texts.
// Format strings are macros so that the compiler checks their arguments.
#pragma once

// Capabilities that no layout can be checked against.
#define LAYOUT_MSG_CAPS_NO_BLOCK "Invalid capabilities: port block size of 0"
// Takes two unsigned values, the count found and then the limit: 40 against 32 reads "40 ports, at
// most 32".
#define LAYOUT_MSG_CAPS_PORTS "Invalid capabilities: %u ports, at most %u"
// The port count comes before the block size: 10 ports in blocks of 4 leave a remainder of 2. A
// block size of 0 has its own text, as a remainder by 0 is undefined.
#define LAYOUT_MSG_CAPS_PARTIAL_BLOCK "Invalid capabilities: %u ports are not whole blocks of %u"
#define LAYOUT_MSG_CAPS_BLOCKS "Invalid capabilities: %u speed blocks, at most %u"
#define LAYOUT_MSG_CAPS_PROCESSORS "Invalid capabilities: %u connections, at most %u"
// Worded apart from the text above because here the layout asks for too much, while the
// capabilities themselves may be in order.
#define LAYOUT_MSG_TOO_MANY_PROCESSORS "Layout has %u connections, at most %u"

// Validation.
#define LAYOUT_MSG_INVALID_PARAMETER "Invalid parameter"
#define LAYOUT_MSG_SPEED_BLOCK "Inconsistent port speed in block %d"
// The limit is printed as an unsigned char, so a value above 255 would be cut: 300 would show as
// 44.
#define LAYOUT_MSG_TOOL_PORTS "Maximum # of tool ports exceeded: %d/%hhu"
// The count is an unsigned short but the limit an unsigned char, so a count above 255 still prints
// in full.
#define LAYOUT_MSG_RULES "Maximum # of rules exceeded: %hu/%hhu"
#define LAYOUT_MSG_PROCESSOR_ID "Processor %d has an invalid ID of 0"
#define LAYOUT_MSG_PORTS_UNAVAILABLE "Rule %d attempts to use ports that are unavailable"
// Arguments are the connection, the id it names and the highest id. With a highest id of 8, both 0
// and 9 are out of range.
#define LAYOUT_MSG_RULE_ID "Connection %d names rule id %u, but rule ids run from 1 to %u"

// Compilation.
#define LAYOUT_MSG_INVALID_LAYOUT "Invalid layout"
#define LAYOUT_MSG_INVALID_LAYOUT_ID "Invalid layout id"
#define LAYOUT_MSG_LOAD_LAYOUT_ID "Unable to load layout %u"
#define LAYOUT_MSG_INVALID_LAYOUT_NAME "Invalid layout name"
#define LAYOUT_MSG_LOAD_LAYOUT_NAME "Unable to load layout %s"
#define LAYOUT_MSG_NO_MEMORY "Unable to allocate memory for compiled layout"
#define LAYOUT_MSG_OUT_OF_BUFFER "Out of buffer"
#define LAYOUT_MSG_LOAD_RULE "Unable to load rule id: %hu"
#define LAYOUT_MSG_LOAD_FILTER "Unable to load filter id: %hu"
#define LAYOUT_MSG_TIMESTAMP_TYPE "Unknown timestamp type specified: %hhu"
// Starts a list with its first port; the next text adds one more port each time, so ports 3 and 7
// give "port/s: 3, 7".
#define LAYOUT_MSG_CAPACITY_FIRST "Exceeded filtering resource capacity on port/s: %d"
#define LAYOUT_MSG_CAPACITY_NEXT ", %d"
// The reference is padded to four hex digits: 26 prints as 0x001a.
#define LAYOUT_MSG_PROGRAM_FAILED "Unable to compile the filter program of reference 0x%04x"

// Checks of a compiled image read from a file.
#define LAYOUT_MSG_IMAGE_SIZE "Compiled layout size %u is outside %u to %u"
// Takes no arguments. The numbers are part of the text and must be changed by hand if the image
// format changes; 24 entries of 4 bytes fill 96 bytes from offset 0.
#define LAYOUT_MSG_IMAGE_HEADER "Compiled layout header is not version 1 with 24 port entries of 4 bytes at 0"
#define LAYOUT_MSG_IMAGE_PROCESSORS "Compiled layout processor section is not %u entries at %u"
#define LAYOUT_MSG_IMAGE_PROGRAMS "Compiled layout program section at %u does not fit its %u bytes"
#define LAYOUT_MSG_IMAGE_RECORD "Compiled layout program %u has a bad record length %u"
#define LAYOUT_MSG_IMAGE_ARRAY "Compiled layout program %u holds a filter array that does not fit its record"
#define LAYOUT_MSG_IMAGE_TAIL "Compiled layout programs end at %u, not at its tail %u"

// Activation.
#define LAYOUT_MSG_NOT_CONNECTED_LOG "Not initialized or connected, state error."
#define LAYOUT_MSG_NOT_CONNECTED "Not initialized or connected"
#define LAYOUT_MSG_NO_CAPS_LOG "Unable to get the current capabilities"
#define LAYOUT_MSG_NO_CAPS "Could not get current capabilities"
#define LAYOUT_MSG_NOT_VALID_LOG "%s layout did not pass validation"
#define LAYOUT_MSG_COMPILE_LOG "Error compiling %s layout: %s"
#define LAYOUT_MSG_INTERNAL "Internal error"
#define LAYOUT_MSG_SAVE_PENDING_LOG "Error saving compiled %s layout"
#define LAYOUT_MSG_SAVE_PENDING "Unable to save pending layout"
#define LAYOUT_MSG_SEND "Unable to send activate layout request"
#define LAYOUT_MSG_COMMIT_LOG "Hardware returns error activating layout"
#define LAYOUT_MSG_COMMIT "Error committing active layout"
#define LAYOUT_MSG_ALERT "Unable to activate layout \"%s\" - %s"
// Twin of the text above for a layout known by its number; the first argument must be an unsigned
// value, not a string.
#define LAYOUT_MSG_ALERT_ID "Unable to activate layout \"%u\" - %s"
#define LAYOUT_MSG_UNKNOWN "Unknown error"
#define LAYOUT_MSG_NO_CAPS_ACTIVATE_LOG "Unable to get the current capabilities to activate layout"
#define LAYOUT_MSG_LOAD_BY_NAME_LOG "Unable to load layout '%s': %d:%s"
#define LAYOUT_MSG_LOAD_BY_ID_LOG "Unable to load layout '%u': %d:%s"
// Differs from LAYOUT_MSG_NO_CAPS_LOG only by its final full stop, so an exact comparison tells
// the two apart.
#define LAYOUT_MSG_NO_CAPS_REACTIVATE_LOG "Unable to get the current capabilities."
#define LAYOUT_MSG_LOAD_ACTIVE "Unable to load layout"
#define LAYOUT_MSG_ALERT_REACTIVATE_LOAD "Unable to reactivate current layout - Unable to load layout"
#define LAYOUT_MSG_ALERT_REACTIVATE "Unable to reactivate layout \"%s\" - %s"
