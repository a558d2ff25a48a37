// loopback.h - connections to servers a test runs on 127.0.0.1: a free port,
// a plain TCP connection, and one request over TLS.
#pragma once

#include <string>

namespace tavixtest {

// A port on 127.0.0.1 that nothing listened on a moment ago (0 when none was
// found). The web server helper declares it too.
int FreeLoopbackPort();

// A TCP connection to 127.0.0.1:port; -1 when it could not be made.
int ConnectLoopback(int port);

// Sends request over TLS to 127.0.0.1:port (at most protocol maxVersion
// when it is not 0) and reads until the server closes: the whole reply, or
// "" when the connection or the handshake failed. The server's certificate
// is not checked: test servers use throw-away ones.
std::string FetchOverTls(int port, const std::string& request, int maxVersion = 0);

}  // namespace tavixtest
