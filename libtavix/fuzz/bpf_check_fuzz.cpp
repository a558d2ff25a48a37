// bpf_check_fuzz.cpp - fuzz target fuzz_bpf_check: the checker on trees
// built from arbitrary bytes, as a REST client can send them in JSON: no
// crash, no leak, no unbounded read, every refusal with a message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/bpf_int.h"
#include "tavix.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;

    uint8_t Byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | Byte();
        return w;
    }
};

// Small numbers most of the time, so that the kinds and types the checker
// knows come up often; any word now and then.
int32_t Code(Input& in, int32_t range) {
    uint8_t b = in.Byte();
    return b < 0xF0 ? b % range : static_cast<int32_t>(in.Word());
}

BPFNode* Build(Input& in, int depth) {
    int32_t type = depth > 40 ? BPF_NODE_PRIMITIVE : Code(in, 6);
    BPFNode* node = AllocBPFNode(type >= 0 && type <= 4 ? type : BPF_NODE_PRIMITIVE);
    switch (node->nodeType) {
        case BPF_NODE_NOT:
        case BPF_NODE_GROUP:
            node->child = in.Byte() == 0xFF ? nullptr : Build(in, depth + 1);
            break;
        case BPF_NODE_AND:
        case BPF_NODE_OR:
            node->left = Build(in, depth + 1);
            node->right = in.Byte() == 0xFF ? nullptr : Build(in, depth + 1);
            break;
        default: {
            node->primType = Code(in, 20);
            node->valueType = Code(in, 18);
            node->flags = in.Byte() < 0x80 ? in.Word() & 0xFFF0F : in.Word();
            // The value: a few fields set as numbers, the rest as raw bytes.
            auto* raw = reinterpret_cast<uint8_t*>(&node->value);
            size_t n = in.Byte() % (sizeof node->value + 1);
            for (size_t i = 0; i < n; ++i) raw[i] = in.Byte();
            if (in.Byte() & 1) {
                node->value.levels.count = Code(in, 10);
                node->value.acc.accType = Code(in, 4);
            }
            break;
        }
    }
    return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int ready = BPFParserInit(nullptr);
    if (!ready) abort();
    Input in{data, size};
    BPFNode* tree = Build(in, 0);
    BPFNode* copy = CopyBPFTree(tree);
    char err[128] = "";
    if (!BPFNormalizeTree(tree, sizeof err, err) && err[0] == '\0') {
        fprintf(stderr, "refused without a message\n");
        abort();
    }
    FreeBPFTree(copy);
    FreeBPFTree(tree);
    return 0;
}
