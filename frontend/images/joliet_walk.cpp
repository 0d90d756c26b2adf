// SPDX-License-Identifier: MIT
#include "joliet_walk.hpp"
#include "utf8.hpp"

#include <cstring>
#include <fcntl.h>

namespace frontend {

namespace {

uint32_t le32(const unsigned char *b) {
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// A Joliet name in UTF-8, up to the version (";1") a file's name ends with.
std::string name_of(const unsigned char *raw, size_t len) {
    std::string out = isoprofile::utf16be_to_utf8(raw, len);
    // The last semicolon is the cut, so "a;b;1" gives "a;b" and a name without one stays whole.
    const size_t version = out.rfind(';');
    if (version != std::string::npos) out.erase(version);
    return out;
}

} // namespace

JolietWalk::JolietWalk(const std::string &image) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        readable_ = false;
        return;
    }
    image_.reset(new BlockWindows(fd));
    // Volume descriptors start at sector 16, one to a sector; type 255 or a sector without "CD001"
    // ends the list.
    for (uint32_t sector = 16; sector < 64; ++sector) {
        const unsigned char *vd = image_->block(sector);
        if (!vd || memcmp(vd + 1, "CD001", 5) != 0 || vd[0] == 255) break;
        // Type 2 alone is not enough: the escape sequence at byte 88 tells Joliet from other
        // supplementary descriptors.
        if (vd[0] == 2 && vd[88] == '%' && vd[89] == '/' &&
            (vd[90] == '@' || vd[90] == 'C' || vd[90] == 'E')) {
            present_ = true;
            // The root's directory record starts at byte 156, so its extent (+2) and size (+10)
            // are at 158 and 166.
            root_ = {le32(vd + 158), le32(vd + 166)};
            break;
        }
    }
}

bool JolietWalk::entries(void *folder, std::vector<Entry> &out) {
    if (!present_) return false;
    const Extent dir = folder ? *static_cast<Extent *>(folder) : root_;
    if (dir.bytes > (64u << 20)) return false;
    std::string records;
    if (!image_->read(dir.lba, dir.bytes, records)) return false;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(records.data());
    long long pending = 0; // a file in several extents: the sizes before its last
    for (size_t at = 0; at < records.size();) {
        const size_t len = d[at];
        // A zero length means the rest of the block is padding: from at = 2000 the walk goes on at
        // 2048.
        if (len == 0) { // records do not cross a block
            at = (at / BlockWindows::kBlock + 1) * BlockWindows::kBlock;
            continue;
        }
        // 33 fixed bytes and at least one of name make 34, the smallest record.
        if (len < 34 || at + len > records.size() || 33u + d[at + 32] > len) return false;
        const unsigned char *r = d + at;
        at += len;
        const size_t name_len = r[32];
        if (name_len == 1 && (r[33] == 0 || r[33] == 1)) continue; // "." and ".."
        const unsigned flags = r[25];
        // Flag 0x80 marks an extent that others follow: only its size is kept, and the last record
        // lists the file once with the sum.
        if (flags & 0x80) {
            pending += le32(r + 10);
            continue;
        }
        const bool is_folder = (flags & 2) != 0;
        // A folder's node is a new Extent that release() must delete; a file's node is null.
        out.push_back({name_of(r + 33, name_len),
                       is_folder ? -1 : pending + static_cast<long long>(le32(r + 10)),
                       is_folder ? new Extent{le32(r + 2), le32(r + 10)} : nullptr});
        pending = 0;
    }
    return true;
}

void JolietWalk::release(std::vector<Entry> &entries) {
    for (Entry &e : entries)
        delete static_cast<Extent *>(e.node);
    entries.clear();
}

} // namespace frontend
