// radius_server.h - a real freeradius server for tests, started on a free
// loopback port with a configuration directory of its own.
//
// The configuration is minimal: one client (this host, with the shared
// secret), one authentication listener on 127.0.0.1, the users file given
// and PAP. No user or group lines: it runs as the test does, and goes with
// the test process (parent-death signal) even when the test dies.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tavixtest {

// The server's binary; "" when it is not installed (CI installs it).
std::string FindFreeradius();

// A UDP socket bound to a free loopback port, its port in port; -1 when
// none could be bound.
int BindLoopbackUdp(uint16_t& port);

class RadiusServer {
public:
    // dir: an existing directory for the configuration, logs and pid file;
    // users: the users file ("name Cleartext-Password := \"pw\"" lines).
    RadiusServer(const std::string& dir, const std::string& users, const std::string& secret);
    ~RadiusServer();
    RadiusServer(const RadiusServer&) = delete;
    RadiusServer& operator=(const RadiusServer&) = delete;

    bool found() const { return !binary_.empty(); }
    bool running() const { return pid_ > 0; }
    uint16_t port() const { return port_; }
    std::string log() const;
    void stop();

private:
    void start();

    std::string dir_;
    std::string secret_;
    std::string binary_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tavixtest
