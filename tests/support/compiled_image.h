// compiled_image.h - compiled layout images put together by hand for tests.
//
// ImageBuilder lays out the header, the 24 port entries, one processor entry
// per connection and the filter program records, so that a test can hand the
// switch board a layout with filters without saving and compiling one.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "tavix.h"

namespace tavixtest {

class ImageBuilder {
public:
    ImageBuilder(uint32_t layoutId, const char* name) : id_(layoutId), name_(name) {
        for (auto& p : ports_) {
            p.mode = COMPILED_PORT_SPEED_UNUSED << 4;
            p.status = COMPILED_PORT_STATE_UNUSED << 4;
        }
    }
    // Port n (1-based): type 0 network, 1 tool; speed code 1 (1G) or 2 (10G).
    ImageBuilder& port(int n, uint8_t type, uint8_t speed = COMPILED_PORT_SPEED_10G) {
        TapPortState& p = ports_[static_cast<size_t>(n - 1)];
        p.mode = static_cast<uint8_t>(type | (speed << 4));
        p.status = COMPILED_PORT_STATE_CONFIGURED << 4;
        return *this;
    }
    // A connection from the ports of inMask to those of outMask (bit 0 =
    // port 1) through the program with this reference; flags are byte 4 and
    // 5 of the entry beyond the two fixed bits.
    ImageBuilder& connect(uint16_t id, uint16_t programRef, uint32_t inMask, uint32_t outMask, uint8_t flags4 = 0,
                          uint8_t flags5 = 0) {
        uint8_t e[COMPILED_LAYOUT_PROCESSOR_SIZE] = {};
        std::memcpy(e, &id, 2);
        std::memcpy(e + 2, &programRef, 2);
        e[4] = static_cast<uint8_t>(0x11 | flags4);
        e[5] = flags5;
        std::memcpy(e + 8, &inMask, 4);
        std::memcpy(e + 12, &outMask, 4);
        processors_.insert(processors_.end(), e, e + sizeof e);
        return *this;
    }
    // A filter program record: the array's used bytes behind its reference.
    ImageBuilder& program(uint16_t reference, const HwFilterArray* array) {
        const uint16_t used = array->usedBytes;
        const uint16_t length = static_cast<uint16_t>(used + COMPILED_PROGRAM_HEAD_SIZE + COMPILED_PROGRAM_PAD_SIZE);
        const size_t at = programs_.size();
        programs_.resize(at + length, 0);
        std::memcpy(&programs_[at], &length, 2);
        std::memcpy(&programs_[at + 2], &reference, 2);
        std::memcpy(&programs_[at + COMPILED_PROGRAM_HEAD_SIZE], array, used);
        ++programCount_;
        return *this;
    }
    std::vector<uint8_t> build() const {
        const size_t data = sizeof ports_ + processors_.size() + programs_.size();
        std::vector<uint8_t> bytes(COMPILED_LAYOUT_HEADER_SIZE + data + COMPILED_LAYOUT_TAIL_SIZE, 0);
        auto* image = reinterpret_cast<CompiledTapLayout*>(bytes.data());
        image->size = static_cast<uint32_t>(bytes.size());
        image->version = COMPILED_LAYOUT_VERSION;
        image->layoutId = id_;
        std::strncpy(image->layoutName, name_.c_str(), sizeof image->layoutName - 1);
        image->portEntryCount = COMPILED_LAYOUT_PORT_ENTRIES;
        image->portEntrySize = COMPILED_LAYOUT_PORT_ENTRY_SIZE;
        image->processorCount = static_cast<uint8_t>(processors_.size() / COMPILED_LAYOUT_PROCESSOR_SIZE);
        image->processorSectionOffset = COMPILED_LAYOUT_PROCESSOR_SECTION;
        image->programCount = programCount_;
        image->programSectionOffset = static_cast<uint16_t>(COMPILED_LAYOUT_PROCESSOR_SECTION + processors_.size());
        uint8_t* out = image->data;
        std::memcpy(out, ports_, sizeof ports_);
        std::memcpy(out + sizeof ports_, processors_.data(), processors_.size());
        std::memcpy(out + sizeof ports_ + processors_.size(), programs_.data(), programs_.size());
        return bytes;
    }

private:
    uint32_t id_;
    std::string name_;
    TapPortState ports_[COMPILED_LAYOUT_PORT_ENTRIES] = {};
    std::vector<uint8_t> processors_;
    std::vector<uint8_t> programs_;
    uint8_t programCount_ = 0;
};

}  // namespace tavixtest
