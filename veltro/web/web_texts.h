// web_texts.h - every message text of the web framework, in one place.
//
// Code and tests use these constants; nothing retypes the texts. Format
// strings are macros so that the compiler checks their arguments.
#pragma once

// FastCGI server (log, category 0).
#define WEB_MSG_NO_WORK "Worker thread could not find work"
#define WEB_MSG_WORKER_KEEP_CONN "Keep Connection specified for worker thread request"
#define WEB_MSG_NO_MUTEX "Error creating mutex"
#define WEB_MSG_NO_WORKER_THREAD "Unable to create worker thread #%d"
#define WEB_MSG_NO_CLIENT_COPY "Warning, unable to allocate memory for client connection"
#define WEB_MSG_NO_QUEUE_SLOT "Warning, no work queue slots available for request"
#define WEB_MSG_NOT_HANDLED "Error, HTTP Response neither handled nor delegated"
#define WEB_MSG_SELECT_FAILED "Select failed, most likely due to signal interrupt"
#define WEB_MSG_SOCKET_GROUP "Unable to give socket <%s> the group %ld: %d - %s"
#define WEB_MSG_IDLE_CLOSED "Closed a connection that sent no whole request within %u ms"
#define WEB_MSG_PEER_GONE "Dropped a request whose web server connection was closed before it ran"
#define WEB_MSG_DESCRIPTOR_TOO_HIGH "Refused connection on descriptor %d: select watches descriptors below %d only"

// FastCGI server (standard error).
#define WEB_ERR_MAX_BUFFERS "Max number of buffers (%d) allocated.\n"
#define WEB_ERR_MAX_CLIENTS "Max number of clients (%d) reached!\n"

// FastCGI records (log, category 0).
#define WEB_MSG_NO_BODY_BUFFER "Unable to allocate %u bytes for request body"
#define WEB_MSG_STDIN_PADDING "Warning: padding on FCGI_STDIN message!"
#define WEB_MSG_UNKNOWN_TYPE "Unknown FCGI Message Type: %hhu\n"
#define WEB_MSG_UNEXPECTED_TYPE "Unexpected FCGI Message Type: %hhu"
#define WEB_MSG_DIRECT_PADDING "Warn: STDIN Padding - %hhu"

// FastCGI records (standard error).
#define WEB_ERR_UNEXPECTED_HEADER "Unexpected header type: %hhu\n"
#define WEB_ERR_PARTIAL_HEADERS "Warning, will not process all headers\n"

// HTTP layer (log).
#define WEB_MSG_NO_CONTENT_TYPE "Cannot parse multipart body - no content type provided"
#define WEB_MSG_NOT_MULTIPART "Cannot parse multipart body - content type is not multipart: %s"
#define WEB_MSG_NO_BOUNDARY "Cannot parse multipart body - no boundary specified for content type"
#define WEB_MSG_READ_ERROR "Error reading from HttpRequest"
#define WEB_MSG_OPEN_FILE "Unable to open file <%s>: %d - %s"

// Multipart parser (log).
#define WEB_MSG_BOUNDARY_TOO_LARGE "Boundary length too large: %hu"
#define WEB_MSG_NO_WINDOW "Error allocating data for multipart parser"

// Reply texts.
#define WEB_FMT_STATUS "Status: %u %s\r\nContent-type: text/html\r\n\r\n"
#define WEB_FMT_OPTIONS "Status: 200 OK\r\nAllow: %s\r\n\r\n"
#define WEB_FMT_REDIRECT "Status: 302 Found\r\nLocation: %s\r\n\r\n"
#define WEB_FMT_XSENDFILE "X-Sendfile: %s\r\n\r\n"
#define WEB_FMT_HEADER "%s: %s\r\n"
