// random_frames.h - random Ethernet frames for filter property tests.
//
// Field values come from small pools (the k* arrays) so that random filters
// drawn from the same pools match some frames and miss others.
#ifndef TAVIX_TESTS_SUPPORT_RANDOM_FRAMES_H
#define TAVIX_TESTS_SUPPORT_RANDOM_FRAMES_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_frames.h"

namespace tavixtest {

struct TestFrame {
    std::vector<uint8_t> bytes;
    uint8_t errorBits = 0;  // 1 CRC, 2 too small, 4 too big
    std::string what;       // a short description for failure messages
};

struct RandomFrameOptions {
    bool vlan = true;       // VLAN tags (up to two)
    bool mpls = true;       // MPLS label stacks
    bool fragments = true;  // later IPv4 fragments
    bool truncate = true;   // frames cut short
    bool errors = true;     // receive error bits
};

extern const Mac kFrameMacs[4];
extern const Ip4 kFrameIp4[6];
extern const Ip6 kFrameIp6[4];
extern const uint16_t kFramePorts[5];
extern const uint16_t kFrameVlans[3];
extern const uint32_t kFrameLabels[3];

TestFrame RandomFrame(std::mt19937 &rng, const RandomFrameOptions &options = {});

}  // namespace tavixtest

#endif
