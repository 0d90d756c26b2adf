// SPDX-License-Identifier: MIT
#include "split_plan.hpp"

#include <algorithm>

namespace frontend {
namespace {

constexpr uint64_t kSector = 2048;
// Weights only order the entries and first-guess a disc; the sizer decides.
// Per entry: its records in the ISO 9660, Joliet and UDF views and Rock Ridge;
// per folder: a sector of each view's directory.
constexpr uint64_t kEntryBytes = 600;
constexpr uint64_t kFolderBytes = 3 * kSector;
// A disc's rounds of adding and dropping entries before it is taken as it is.
constexpr int kRounds = 24;

} // namespace

int PlanTree::add(const std::string &path, bool folder, uint64_t bytes) {
    PlanNode n;
    n.path = path;
    n.folder = folder;
    n.bytes = folder ? 0 : bytes;
    const int i = static_cast<int>(nodes.size());
    const size_t slash = path.rfind('/');
    n.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos) {
        roots.push_back(i);
    } else {
        const auto up = folders_.find(path.substr(0, slash));
        const int p = up == folders_.end() ? -1 : up->second;
        n.parent = p;
        n.depth = p >= 0 ? nodes[p].depth + 1 : 0;
        if (p < 0)
            roots.push_back(i);
        else
            nodes[p].children.push_back(i);
    }
    if (folder) folders_.emplace(path, i);
    nodes.push_back(std::move(n));
    return i;
}

void PlanTree::finish() {
    // Folders come before their contents: summed from the last node back.
    for (size_t i = nodes.size(); i-- > 0;) {
        PlanNode &n = nodes[i];
        n.weight = kEntryBytes;
        if (n.folder) {
            n.weight += kFolderBytes;
            n.bytes = 0;
            for (int c : n.children) {
                n.weight += nodes[c].weight;
                n.bytes += nodes[c].bytes;
            }
        } else {
            n.weight += (n.bytes + kSector - 1) / kSector * kSector;
        }
    }
}

SplitPlan plan_split(const PlanTree &t, uint64_t capacity, DiscSizer &sizer) {
    SplitPlan plan;
    plan.base_bytes = sizer.image_bytes({});
    const uint64_t room = capacity > plan.base_bytes ? capacity - plan.base_bytes : 0;
    const auto &nodes = t.nodes;

    // Entries larger than the room by weight are split along their entries.
    std::vector<int> pending, stack(t.roots.rbegin(), t.roots.rend());
    auto split_or_refuse = [&](int i) {
        const PlanNode &n = nodes[i];
        if (!n.folder || n.children.empty()) throw EntryTooBig{i};
        for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
            stack.push_back(*c);
    };
    auto unfold = [&](std::vector<int> &into) {
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            if (nodes[i].weight <= room)
                into.push_back(i);
            else
                split_or_refuse(i);
        }
    };
    unfold(pending);

    {
        std::vector<uint64_t> used;
        for (int i : t.roots) {
            const uint64_t w = nodes[i].weight;
            if (w > room) {
                ++plan.first_fit_left_out;
                continue;
            }
            auto b =
                std::find_if(used.begin(), used.end(), [&](uint64_t u) { return u + w <= room; });
            if (b == used.end())
                used.push_back(w);
            else
                *b += w;
        }
        plan.first_fit_discs = used.size();
    }

    // Disc by disc: the largest entries that fit the budget left, then the disc
    // sized; its error against the weights moves the budget, and entries come
    // off the end while it is over.
    auto by_weight = [&](int a, int b) {
        if (nodes[a].weight != nodes[b].weight) return nodes[a].weight > nodes[b].weight;
        return nodes[a].path < nodes[b].path;
    };
    std::vector<char> in(nodes.size(), 0);
    while (!pending.empty()) {
        std::sort(pending.begin(), pending.end(), by_weight);
        std::vector<int> bin, fit;
        uint64_t est = 0, budget = room, fit_bytes = 0;
        bool resplit = false;
        auto drop_last = [&] {
            in[bin.back()] = 0;
            est -= nodes[bin.back()].weight;
            bin.pop_back();
        };
        for (int round = 0; round < kRounds && !resplit; ++round) {
            bool added = false;
            for (int i : pending)
                if (!in[i] && est + nodes[i].weight <= budget) {
                    bin.push_back(i);
                    in[i] = 1;
                    est += nodes[i].weight;
                    added = true;
                }
            if (bin.empty()) {
                bin.push_back(pending.front());
                in[pending.front()] = 1;
                est = nodes[pending.front()].weight;
            }
            if (!added && !fit.empty() && bin == fit) break;
            const uint64_t s = sizer.image_bytes(bin);
            if (s <= capacity) {
                fit = bin;
                fit_bytes = s;
                budget = est + (capacity - s);
                continue;
            }
            if (bin.size() == 1) {
                // One entry larger than a disc as the sizer sees it: its entries
                // go back to the pending ones, each sized again if need be.
                const int i = bin.front();
                in[i] = 0;
                pending.erase(std::find(pending.begin(), pending.end(), i));
                split_or_refuse(i);
                while (!stack.empty()) {
                    pending.push_back(stack.back());
                    stack.pop_back();
                }
                resplit = true;
                break;
            }
            const uint64_t over = s - capacity;
            budget = est > over ? est - over : 0;
            while (bin.size() > 1 && est > budget)
                drop_last();
        }
        for (int i : bin)
            in[i] = 0;
        if (resplit) continue;
        if (fit.empty()) {
            // The rounds ended over the disc: entries come off until it fits.
            while (bin.size() > 1) {
                bin.pop_back();
                const uint64_t s = sizer.image_bytes(bin);
                if (s <= capacity) {
                    fit = bin;
                    fit_bytes = s;
                    break;
                }
            }
            if (fit.empty()) throw EntryTooBig{pending.front()};
        }
        for (int i : fit)
            in[i] = 1;
        pending.erase(std::remove_if(pending.begin(), pending.end(), [&](int i) { return in[i]; }),
                      pending.end());
        for (int i : fit)
            in[i] = 0;
        plan.discs.push_back(fit);
        plan.disc_bytes.push_back(fit_bytes);
    }
    return plan;
}

} // namespace frontend
