#pragma once

namespace brennix::test {

// A TCP socket listening on 127.0.0.1 at a port the system chose.
class HeldPort {
public:
    HeldPort();
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port that is free now and stays free until the emulator binds it: one below the range the
// system hands out by itself for connections and listeners of any program, which tests running
// beside this one use all the time. Only where that range leaves no room, a port the system
// chose a moment ago.
int freePort();

}  // namespace brennix::test
