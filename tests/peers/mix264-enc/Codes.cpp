// Bit writer, adaptive codes and static value codes of the test encoder.
#include <algorithm>
#include <numeric>

#include "Mix264Enc.h"

namespace mix264enc {

// Fills word_ from bit used_ upward with the low count bits of value, lowest first. Each full word
// goes out as four bytes, lowest first. A value that crosses a word end is split, and its low bits
// finish the current word.
void Bits::put(uint32_t value, int count) {
    for (int done = 0; done < count;) {
        const int room = 32 - used_;
        const int now = std::min(room, count - done);
        // A shift by 32 is undefined, so a piece that fills a whole word takes the all-ones mask
        // directly.
        const uint32_t part = (value >> done) & (now == 32 ? 0xffffffffu : ((1u << now) - 1));
        word_ |= part << used_;
        used_ += now;
        done += now;
        if (used_ == 32) {
            for (int i = 0; i < 4; ++i) {
                out_.push_back(static_cast<uint8_t>(word_ >> (8 * i)));
            }
            word_ = 0;
            used_ = 0;
        }
    }
}

void Bits::finish_words() {
    if (used_ > 0) {
        // The zero padding completes the word, so put flushes it and resets the state; with
        // nothing held, no bytes are added.
        put(0, 32 - used_);
    }
}

void Bits::finish_bytes() {
    // Only bytes that hold bits are emitted: 9 held bits give two bytes.
    for (int i = 0; i * 8 < used_; ++i) {
        out_.push_back(static_cast<uint8_t>(word_ >> (8 * i)));
    }
    word_ = 0;
    used_ = 0;
}

AdaptiveCode::AdaptiveCode(int symbols, int escape, TreeShape shape)
    : symbols_(symbols),
      escape_(escape),
      shape_(shape),
      weights_(symbols, 1),
      length_(symbols, 0),
      code_(symbols, 0) {
    // All weights are 1 here, and mode 0 keeps a weight of 1 at 1, so the first codes come from
    // equal counts.
    rebuild(0);
}

void AdaptiveCode::reset_counts() {
    std::fill(weights_.begin(), weights_.end(), 1u);
}

// Builds a Huffman tree from two queues: the leaves, sorted by weight (stable, so ties keep symbol
// order), and the merged nodes, whose weights come out in non-decreasing order. Filler weights sit
// past each queue's end, so a drained queue is never picked.
bool AdaptiveCode::rebuild(int mode) {
    const int n = symbols_;
    std::vector<int> leaf(n);
    std::iota(leaf.begin(), leaf.end(), 0);
    std::stable_sort(leaf.begin(), leaf.end(),
                     [&](int a, int b) { return weights_[a] < weights_[b]; });

    // Node table: leaves 0..n-1, two fillers, then merged nodes.
    const uint32_t kFiller = 0x7fffffff;
    std::vector<uint32_t> w(2 * n + 4, kFiller);
    std::vector<std::pair<int, int>> kids(2 * n + 4, {-1, -1});
    for (int i = 0; i < n; ++i) {
        w[i] = weights_[leaf[i]];
    }
    int nextLeaf = 0, nextNode = n + 2, made = n + 2;
    while (true) {
        std::pair<int, int> pick;
        if (w[nextLeaf + 1] < w[nextNode]) {
            pick = {nextLeaf, nextLeaf + 1};
            nextLeaf += 2;
        } else if (w[nextNode + 1] < w[nextLeaf]) {
            pick = {nextNode, nextNode + 1};
            nextNode += 2;
        } else {
            pick = {nextLeaf, nextNode};
            nextLeaf += 1;
            nextNode += 1;
        }
        kids[made] = pick;
        w[made] = w[pick.first] + w[pick.second];
        // The root is reached when every leaf is used and the node just made is the only one left
        // unmerged.
        if (made == nextNode && nextLeaf == n) {
            break;
        }
        ++made;
    }
    std::vector<int> depth(2 * n + 4, 0);
    std::vector<uint32_t> code(2 * n + 4, 0);
    // Merged nodes get larger indices than their children, so walking down from the root gives
    // each child its parent's code first. The second child also gets bit depth set, so bit 0 is
    // the branch taken at the root, the first bit Bits::put writes. For weights 1,1,2 of A,B,C: C
    // gets length 1 and code 0, while A gets code 1 and B code 3, both of length 2.
    for (int node = made; node >= n + 2; --node) {
        auto [a, b] = kids[node];
        depth[a] = depth[b] = depth[node] + 1;
        code[a] = code[node];
        code[b] = code[node] | (depth[node] < 32 ? (1u << depth[node]) : 0u);
    }
    // When the tree is too deep, no code is changed and the counts are not decayed.
    int deepest = *std::max_element(depth.begin(), depth.begin() + n);
    if (deepest > shape_.longest) {
        return false;
    }
    for (int i = 0; i < n; ++i) {
        length_[leaf[i]] = depth[i];
        code_[leaf[i]] = code[i];
    }
    // Decay never takes a weight below 1. Mode 0 halves, rounding up (7 gives 4). Mode 1 takes off
    // a third (9 gives 6). Mode 2 lowers 2 to 6 by one and larger weights by a seventh. Other
    // modes leave the weights as they are.
    for (auto& c : weights_) {
        if (mode == 0) {
            c = c - c / 2;
        } else if (mode == 1) {
            c = (c == 2) ? 1 : c - c / 3;
        } else if (mode == 2) {
            c = (c >= 2 && c <= 6) ? c - 1 : c - c / 7;
        }
    }
    return true;
}

Channel::Channel(int symbols, int escape, TreeShape shape, int first, int interval,
                 std::vector<int> modes)
    : code_(symbols, escape, shape),
      countdown_(first),
      interval_(interval),
      modes_(std::move(modes)) {}

void Channel::write(Bits& out, int symbol) {
    // The escape is coded with the old tree, then the 3-bit mode, then the symbol with the new
    // tree. A mode whose tree would be too deep falls back to the same reset as mode 7 and is sent
    // as 7.
    if (--countdown_ == 0) {
        code_.write(out, code_.escape());
        int mode = modes_[next_mode_++ % modes_.size()];
        if (mode == 7) {
            code_.reset_counts();
            code_.rebuild(0);
        } else if (!code_.rebuild(mode)) {
            code_.reset_counts();
            code_.rebuild(0);
            mode = 7;
        }
        out.put(static_cast<uint32_t>(mode), 3);
        countdown_ = interval_;
    }
    // The new count shapes codes only at the next rebuild; escapes are never counted.
    code_.count(symbol);
    code_.write(out, symbol);
}

ValueCode::ValueCode(std::vector<int> extra_bits) : extra(std::move(extra_bits)) {
    // base[i] is the first value of code i. For example, extra {0,0,1,2} gives base 0,1,2,4,8, so
    // code 2 covers 2 and 3 with one extra bit.
    base.push_back(0);
    for (int e : extra) {
        base.push_back(base.back() + (1u << e));
    }
}

int ValueCode::code_for(uint32_t value) const {
    int code = 0;
    // Takes the last code whose base is at most value; values beyond the range stay in the last
    // code.
    while (code + 1 < static_cast<int>(extra.size()) && value >= base[code + 1]) {
        ++code;
    }
    return code;
}

}  // namespace mix264enc
