// The node-filter conversion keeps the meaning of a plain array: for random
// sequences of builder outputs and random frames, the plain array and its node
// filter give the same verdict in the filter engine.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "filter_engine.h"
#include "hwf_seq.h"
#include "random_frames.h"
#include "tavix.h"

using switchboard::FilterVerdict;
using namespace tavixtest;

namespace {

// Grows random filter expressions by recursion and appends their elements to a plain array, then
// converts that array and runs both forms over one fixed set of frames. RandomExpr joins terms,
// RandomTerm may open a group that calls RandomExpr again, and RandomAtom ends the recursion with
// a real builder call. They share one seeded generator and the array behind the HwFltr context, so
// an added draw shifts everything generated after it. A nonzero builder code stops the expression
// and the test discards that array.
int Uniform(std::mt19937 &rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

// N is deduced from the array, or from a braced list such as {6, 10, 20}, where the indexes drawn
// are 0 to 2. The result refers into the pool, and a braced list lives only until the end of the
// calling statement, so callers copy the value.
template <class T, size_t N>
const T &Pick(std::mt19937 &rng, const T (&pool)[N]) {
    return pool[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

// One primitive's tests, bracketed as the operand of a NOT so that it stands
// as one term wherever it is put.
int RandomAtom(std::mt19937 &rng, HwFltr *c) {
    const int rel = HWFLTR_PARENT_NOT;
    const int dir = Uniform(rng, 0, 3);
    switch (Uniform(rng, 0, 15)) {
    case 0:
        return HwFltr_AddPort(c, rel, Pick(rng, kFramePorts), Uniform(rng, 1, 4), dir);
    case 1:
        // The two ends are drawn independently, so the sample also holds reversed ranges and
        // ranges of a single port.
        return HwFltr_AddPortRange(c, rel, Pick(rng, kFramePorts), Pick(rng, kFramePorts), Uniform(rng, 1, 4), dir);
    case 2:
        return HwFltr_AddIp4Host(c, rel, Uniform(rng, 1, 3), Pick(rng, kFrameIp4).data(), dir);
    case 3:
        return HwFltr_AddIp4Net(c, rel, Uniform(rng, 1, 3), Pick(rng, kFrameIp4).data(),
                                static_cast<unsigned>(Uniform(rng, 0, 32)), dir);
    case 4:
        return HwFltr_AddIp4HostRange(c, rel, Uniform(rng, 1, 3), Pick(rng, kFrameIp4).data(),
                                      Pick(rng, kFrameIp4).data(), dir);
    case 5:
        return HwFltr_AddIp6Net(c, rel, Pick(rng, kFrameIp6).data(), static_cast<unsigned>(Uniform(rng, 0, 128)), dir);
    case 6:
        return HwFltr_AddEtherHost(c, rel, Pick(rng, kFrameMacs).data(), dir);
    case 7:
        return HwFltr_AddIpHostRangePortRange(c, rel, 1, Uniform(rng, 1, 4), Uniform(rng, 0, 1), Uniform(rng, 0, 1), dir,
                                              Pick(rng, kFrameIp4).data(), Pick(rng, kFrameIp4).data(),
                                              Pick(rng, kFramePorts), Pick(rng, kFramePorts));
    case 8:
        return HwFltr_AddEtherProto(c, Pick(rng, {0x0800, 0x86dd, 0x0806, 0x8035, 0x8847}));
    case 9:
        return HwFltr_AddIpProto(c, static_cast<uint8_t>(Pick(rng, {1, 6, 17, 132, 47})));
    case 10: {
        const int count = Uniform(rng, 1, 2);
        int32_t ids[2], neg[2];
        for (int i = 0; i < count; i++) {
            ids[i] = Uniform(rng, 0, 2) == 0 ? -1 : Pick(rng, kFrameVlans);
            // Only the last id of the list can be negated: with two ids, neg is {0, 0} or {0, 1}.
            // The MPLS case below lets either label be negated.
            neg[i] = i == count - 1 && Uniform(rng, 0, 3) == 0;
        }
        return HwFltr_AddVlanTag(c, rel, count, ids, neg);
    }
    case 11: {
        const int count = Uniform(rng, 1, 2);
        int32_t labels[2], neg[2];
        for (int i = 0; i < count; i++) {
            labels[i] = Uniform(rng, 0, 2) == 0 ? -1 : static_cast<int32_t>(Pick(rng, kFrameLabels));
            neg[i] = Uniform(rng, 0, 3) == 0;
        }
        return HwFltr_AddMplsLabel(c, rel, count, labels, neg);
    }
    case 12:
        return HwFltr_AddPacketLen(c, Uniform(rng, 0, 5), static_cast<uint16_t>(Uniform(rng, 55, 110)));
    case 13:
        return HwFltr_AddPacketError(c, static_cast<uint8_t>(Uniform(rng, 1, 7)));
    case 14:
        return Uniform(rng, 0, 1) ? HwFltr_AddEtherMulticast(c, rel) : HwFltr_AddEtherBroadcast(c);
    default: {
        // A wide test of the frame's first bytes: many compare words.
        static const uint8_t zeros[16] = {};
        // At most 14, which stays inside the 16 zero bytes passed below.
        const int length = Uniform(rng, 1, 14);
        return HwFltr_AddFilterElement(c, 1, HWFLTR_ANCHOR_ETHER, HWFLTR_OP_EQUAL, 0, zeros, nullptr, zeros, length);
    }
    }
}

int RandomExpr(std::mt19937 &rng, HwFltr *c, int depth);

// One term in five starts with a NOT, and one in three becomes a group while depth is below 4. A
// group at depth 3 holds terms of depth 4, which can only be atoms, so brackets from here nest at
// most four deep and the recursion ends.
int RandomTerm(std::mt19937 &rng, HwFltr *c, int depth) {
    int rc = Uniform(rng, 0, 4) == 0 ? HwFltr_AddLogicElement(c->array, HWFLTR_NOT) : 0;
    if (rc == 0 && depth < 4 && Uniform(rng, 0, 2) == 0) {
        rc = HwFltr_AddLogicElement(c->array, HWFLTR_OPEN);
        rc = rc ? rc : RandomExpr(rng, c, depth + 1);
        return rc ? rc : HwFltr_AddLogicElement(c->array, HWFLTR_CLOSE);
    }
    return rc ? rc : RandomAtom(rng, c);
}

// Gives one to five terms joined by AND or OR. The first nonzero code skips the remaining steps
// and is returned, leaving a partly built array.
int RandomExpr(std::mt19937 &rng, HwFltr *c, int depth) {
    int rc = RandomTerm(rng, c, depth);
    const int more = Uniform(rng, 0, 4);
    for (int i = 0; i < more && rc == 0; i++) {
        rc = HwFltr_AddLogicElement(c->array, Uniform(rng, 0, 1) ? HWFLTR_AND : HWFLTR_OR);
        rc = rc ? rc : RandomTerm(rng, c, depth);
    }
    return rc;
}

FilterVerdict RunOn(const HwFilterArray *a, const TestFrame &f) {
    return switchboard::RunFilter({reinterpret_cast<const uint8_t *>(a), a->size}, {f.bytes, f.errorBits});
}

TEST(NodeFilterEquivalence, RandomSequencesKeepTheirMeaning) {
    std::mt19937 rng(20240611);
    std::vector<TestFrame> frames;
    // The frame count is written again as 60 in the limits at the end of the test, so the two must
    // change together.
    for (int i = 0; i < 60; i++) {
        frames.push_back(RandomFrame(rng));
    }
    int converted = 0, multiNode = 0, matches = 0;
    for (int iteration = 0; iteration < 4000; iteration++) {
        const int words = Pick(rng, {6, 10, 20});
        HwFilterArray *plain = HwFilter_AllocFilterArray(HWF_DEFAULT_ARRAY_SIZE, 8, words);
        HwFltr ctx{nullptr, 0, 0, 1, plain};
        // Two NOTs in a row do not read back; the compiler never leaves them.
        if (RandomExpr(rng, &ctx, 0) != 0 || hwftest::ArrayText(plain).find("NOT NOT") != std::string::npos) {
            BPFFreeFilter(plain);
            continue;
        }
        // Starts at a value that is neither success nor an accepted refusal, so a conversion that
        // leaves the code unset fails either way.
        int code = -1;
        HwFilterArray *nf = HWFConvertToNodeFilter(plain, HWF_DEFAULT_ARRAY_SIZE, 1, 8, words, 0, nullptr, &code);
        if (nf == nullptr) {
            // Too large for the units, or groups too deep inside one node.
            EXPECT_TRUE(code == 7 || code == 9 || code == 1 || code == 2 || code == 4) << code;
            BPFFreeFilter(plain);
            continue;
        }
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(switchboard::ValidateFilterArray({reinterpret_cast<const uint8_t *>(nf), nf->size}))
            << hwftest::ArrayText(nf);
        converted++;
        multiNode += nf->nodeCount > 1;
        for (const TestFrame &f : frames) {
            const FilterVerdict p = RunOn(plain, f), n = RunOn(nf, f);
            // Checked before the comparison, because two malformed verdicts would be equal and
            // pass as agreement.
            ASSERT_NE(p, FilterVerdict::Malformed) << hwftest::ArrayText(plain);
            ASSERT_EQ(p, n) << "frame " << f.what << "\nplain " << hwftest::ArrayText(plain) << "\nnodes "
                            << hwftest::ArrayText(nf);
            matches += p == FilterVerdict::Match;
        }
        BPFFreeFilter(nf);
        BPFFreeFilter(plain);
    }
    // The sample must exercise splitting and both verdicts.
    EXPECT_GT(converted, 2000);
    EXPECT_GT(multiNode, 500);
    // Between a tenth and nine tenths of the verdicts must match: 2001 conversions give 120060
    // verdicts, of which more than 12006 and fewer than 108054 may be matches. Without these
    // limits, filters that reject everything would also agree.
    EXPECT_GT(matches, converted * 60 / 10);
    EXPECT_LT(matches, converted * 60 * 9 / 10);
}

}  // namespace
