// SPDX-License-Identifier: MIT
#include "image_records.hpp"
#include "utf8.hpp"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>

namespace frontend {

namespace {

// Reads an image's folder trees from their bytes on the disc, block by block through BlockWindows.
// scan_descriptors tells which views exist and where the ISO 9660 and Joliet roots lie, for
// RecordWalk to decode their directory records; UdfRecordWalk finds its own root from the anchor.
// Each constructor settles readable, present and the root before entries can be used. all_records
// drives either walk through FolderWalk, starting from a null node, which stands for the root, and
// gives each folder's entries back through release.
constexpr size_t kBlock = BlockWindows::kBlock;
constexpr uint32_t kMaxFolder = 64u << 20; // bytes of records a folder may hold

// A broken-down time with its offset from UTC in minutes, as seconds since 1970 UTC.
long long utc_seconds(int year, int month, int day, int hour, int minute, int second,
                      int offset_minutes) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm ignores the local time zone. The offset is what local time is ahead of UTC, so it is
    // taken off: 12:00 at +60 minutes is 11:00 UTC.
    return static_cast<long long>(timegm(&t)) - offset_minutes * 60ll;
}

std::unique_ptr<BlockWindows> open_image(const std::string &image) {
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    return fd < 0 ? nullptr : std::make_unique<BlockWindows>(fd);
}

// Three bytes are the longest form here, enough for the 16-bit units udf_name passes: 0xE9 becomes
// C3 A9.
void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 63));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 63));
        out += static_cast<char>(0x80 | (c & 63));
    }
}

// OSTA compressed Unicode: 8 or 16 bits a character, after the first byte.
std::string udf_name(const unsigned char *fi, size_t len) {
    std::string out;
    if (len == 0) return out;
    // A first byte of 16 means two bytes a character, high byte first: 16, 0x00, 0x41 is "A". Any
    // other value is read as one byte each.
    const bool wide = fi[0] == 16;
    for (size_t i = 1; i < len; i += wide ? 2 : 1)
        append_utf8(out,
                    wide && i + 1 < len ? static_cast<uint32_t>(fi[i]) << 8 | fi[i + 1] : fi[i]);
    return out;
}

// A UDF folder's node: where its entry is.
void *node_of(uint32_t icb) {
    // One is added so that block 0 does not become null, which entries takes for the root; icb_of
    // takes it off again.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(icb) + 1);
}
uint32_t icb_of(void *node) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(node) - 1);
}

} // namespace

Descriptors scan_descriptors(BlockWindows &image) {
    Descriptors d;
    for (uint32_t sector = 16; sector < 64; ++sector) {
        const unsigned char *vd = image.block(sector);
        // Descriptors run from sector 16 until the terminator, type 255, or the first block
        // without the signature.
        if (!vd || memcmp(vd + 1, "CD001", 5) != 0 || vd[0] == 255) break;
        if (vd[0] == 1 && !d.iso9660) {
            d.iso9660 = true;
            d.primary_root = {le32(vd + 158), le32(vd + 166)};
            const unsigned char *dot = image.block(d.primary_root.lba);
            // A "." record has a one-byte name at 33, so its system use area starts at 34; the
            // 7-byte SP field then needs a record of at least 41 bytes.
            d.rock_ridge = dot && dot[0] >= 41 && memcmp(dot + 34, "SP\x07\x01\xbe\xef", 6) == 0;
        } else if (vd[0] == 2 && !d.joliet && vd[88] == '%' && vd[89] == '/' &&
                   (vd[90] == '@' || vd[90] == 'C' || vd[90] == 'E')) {
            d.joliet = true;
            d.joliet_root = {le32(vd + 158), le32(vd + 166)};
        }
    }
    const unsigned char *anchor = image.block(256);
    d.udf = anchor && le16(anchor) == 2;
    return d;
}

RecordWalk::RecordWalk(const std::string &image, View view)
    : image_(open_image(image)), joliet_(view == View::Joliet) {
    if (!image_) {
        readable_ = false;
        return;
    }
    const Descriptors d = scan_descriptors(*image_);
    present_ = joliet_ ? d.joliet : d.iso9660;
    // A missing Joliet tree only makes the view not present, but without a primary descriptor the
    // plain view counts as unreadable.
    readable_ = joliet_ || d.iso9660;
    root_ = joliet_ ? d.joliet_root : d.primary_root;
}

// Appends to out. Even when it returns false, out may already hold folders with an Extent
// allocated for them, so the caller must still call release.
bool RecordWalk::entries(void *folder, std::vector<Entry> &out) {
    if (!present_) return false;
    const Extent dir = folder ? *static_cast<Extent *>(folder) : root_;
    if (dir.bytes > kMaxFolder) return false;
    std::string records;
    if (!image_->read(dir.lba, dir.bytes, records)) return false;
    const unsigned char *d = reinterpret_cast<const unsigned char *>(records.data());
    long long pending = 0; // a file in several extents: the sizes before its last
    for (size_t at = 0; at < records.size();) {
        const size_t len = d[at];
        if (len == 0) { // records do not cross a block
            // On to the start of the next block: from 5000 to (2 + 1) * 2048 = 6144.
            at = (at / kBlock + 1) * kBlock;
            continue;
        }
        // 33 fixed bytes and at least one of name; the record must end within the folder and the
        // name within the record, or the reads below would run past them.
        if (len < 34 || at + len > records.size() || 33u + d[at + 32] > len) return false;
        const unsigned char *r = d + at;
        at += len;
        const size_t name_len = r[32];
        if (name_len == 1 && (r[33] == 0 || r[33] == 1)) continue; // "." and ".."
        const unsigned flags = r[25];
        if (flags & 0x80) {
            // Not the file's last extent: its size is kept and the entry written with the last
            // one, so 3000 and then 500 bytes give one entry of 3500.
            pending += le32(r + 10);
            continue;
        }
        std::string name = joliet_ ? isoprofile::utf16be_to_utf8(r + 33, name_len)
                                   : std::string(reinterpret_cast<const char *>(r + 33), name_len);
        const size_t version = name.rfind(';');
        if (version != std::string::npos) name.erase(version);
        // "README.;1" has become "README." by now, and ends as "README".
        if (!joliet_ && !name.empty() && name.back() == '.') name.pop_back();
        // Recording date: years since 1900, month, day, hour, minute, second, then
        // the offset from UTC in quarters of an hour.
        const long long when = utc_seconds(1900 + r[18], r[19], r[20], r[21], r[22], r[23],
                                           static_cast<signed char>(r[24]) * 15);
        const bool is_folder = (flags & 2) != 0;
        out.push_back({std::move(name),
                       is_folder ? -1 : pending + static_cast<long long>(le32(r + 10)),
                       is_folder ? new Extent{le32(r + 2), le32(r + 10)} : nullptr, when});
        pending = 0;
    }
    return true;
}

// The nodes are untyped pointers, so they must be deleted as the Extent that entries allocated;
// null ones, for files, are harmless to delete.
void RecordWalk::release(std::vector<Entry> &entries) {
    for (Entry &e : entries)
        delete static_cast<Extent *>(e.node);
    entries.clear();
}

UdfRecordWalk::UdfRecordWalk(const std::string &image) : image_(open_image(image)) {
    if (!image_) {
        readable_ = false;
        return;
    }
    const unsigned char *anchor = image_->block(256);
    if (!anchor || le16(anchor) != 2) return; // no UDF
    // From here on the image claims UDF, so a broken structure makes it unreadable, not absent.
    present_ = true;
    // The anchor gives the descriptor sequence's length in bytes and its first block.
    const uint32_t vds_blocks = le32(anchor + 16) / 2048, vds = le32(anchor + 20);
    uint32_t fsd = 0;
    bool partition = false, volume = false;
    for (uint32_t i = 0; i < vds_blocks && i < 64; ++i) {
        const unsigned char *d = image_->block(vds + i);
        if (!d) break;
        if (le16(d) == 5) {
            partition_ = le32(d + 188);
            partition = true;
        } else if (le16(d) == 6 && le32(d + 212) == 2048) {
            // Counted from the partition's start, as the root and the entries' blocks are;
            // partition_ is added when they are read.
            fsd = le32(d + 252);
            volume = true;
        } else if (le16(d) == 8) {
            break;
        }
    }
    const unsigned char *set = partition && volume ? image_->block(partition_ + fsd) : nullptr;
    if (!set || le16(set) != 256) {
        readable_ = false;
        return;
    }
    root_ = le32(set + 404);
}

// Reads the entry at a block of the partition. The pointers go into a shared window that a later
// block call may refill, so what is needed is copied to out.
bool UdfRecordWalk::data_of(uint32_t icb, Data &out) {
    const unsigned char *e = image_->block(partition_ + icb);
    if (!e) return false;
    const unsigned tag = le16(e);
    if (tag != 261 && tag != 266) return false;
    // An extended file entry holds 40 bytes more before its allocation descriptors.
    const bool extended = tag == 266;
    const size_t at_ea = extended ? 208 : 168, header = extended ? 216 : 176;
    out.length = le32(e + 56) | static_cast<uint64_t>(le32(e + 60)) << 32;
    out.folder = e[27] == 4;
    // Modification time: type and offset from UTC in minutes (12 bits, signed;
    // -2047 none), year, month, day, hour, minute, second.
    const unsigned char *t = e + (extended ? 92 : 84);
    const unsigned zone = le16(t) & 0xFFF;
    // Sign extension of 12 bits: 0xFC4 is 4036 - 4096 = -60 minutes.
    const int offset = zone >= 0x800 ? static_cast<int>(zone) - 0x1000 : static_cast<int>(zone);
    out.mtime = utc_seconds(static_cast<int16_t>(le16(t + 2)), t[4], t[5], t[6], t[7], t[8],
                            offset == -2047 ? 0 : offset);
    const uint32_t ea = le32(e + at_ea), ad = le32(e + at_ea + 4);
    // Only this one block was fetched, so the attributes and descriptors must end within it.
    if (header + ea + ad > kBlock) return false;
    const unsigned char *a = e + header + ea;
    const unsigned kind = e[34] & 7;
    if (kind == 3) {
        out.inside.assign(reinterpret_cast<const char *>(a), ad);
        return true;
    }
    if (kind != 0 && kind != 1) return false;
    // Short descriptors are 8 bytes, long ones 16 (the partition's block first).
    const size_t step = kind == 0 ? 8 : 16;
    for (size_t at = 0; at + step <= ad; at += step) {
        // The low 30 bits are the length, the top two the type: 0x40000800 is 2048 bytes of type
        // 1.
        const uint32_t bytes = le32(a + at) & 0x3FFFFFFF, type = le32(a + at) >> 30;
        if (bytes == 0) break;
        if (type == 3) return false; // continued elsewhere: not written by genisoimage
        if (type == 0) out.extents.push_back({partition_ + le32(a + at + 4), bytes});
    }
    return true;
}

bool UdfRecordWalk::entries(void *folder, std::vector<Entry> &out) {
    if (!present_ || !readable_) return false;
    Data dir;
    if (!data_of(folder ? icb_of(folder) : root_, dir) || !dir.folder || dir.length > kMaxFolder)
        return false;
    std::string fids = std::move(dir.inside), part;
    for (const auto &x : dir.extents) {
        if (!image_->read(x.first, x.second, part)) return false;
        fids += part;
    }
    if (fids.size() > dir.length) fids.resize(static_cast<size_t>(dir.length));
    const unsigned char *d = reinterpret_cast<const unsigned char *>(fids.data());
    for (size_t at = 0; at + 38 <= fids.size();) {
        if (le16(d + at) != 257) return false;
        const unsigned characteristics = d[at + 18];
        const size_t fi_len = d[at + 19];
        const uint32_t child = le32(d + at + 24);
        const size_t iu_len = le16(d + at + 36);
        if (at + 38 + iu_len + fi_len > fids.size()) return false;
        std::string name = udf_name(d + at + 38 + iu_len, fi_len);
        // Identifiers are padded to 4 bytes: 38 + 0 + 5 = 43 moves on by 44. This comes before the
        // skip below, which would otherwise loop on the same one.
        at += (38 + iu_len + fi_len + 3) / 4 * 4;
        if (characteristics & (4 | 8)) continue; // deleted; the parent
        Data entry;
        if (!data_of(child, entry)) return false;
        out.push_back({std::move(name), entry.folder ? -1 : static_cast<long long>(entry.length),
                       node_of(child), entry.mtime});
    }
    return true;
}

namespace {

// Each entry goes out before what lies below it. The depth and most limits end the walk when a
// folder leads back to itself.
bool records_below(FolderWalk &walk, void *node, const std::string &path, size_t depth, size_t most,
                   std::vector<Record> &out) {
    if (depth > 2048) return false; // deeper than any path a volume holds
    std::vector<FolderWalk::Entry> entries;
    bool ok = walk.entries(node, entries);
    for (const FolderWalk::Entry &e : entries) {
        if (out.size() >= most) ok = false;
        if (!ok) break;
        const std::string p = path + "/" + e.name;
        out.push_back({p, e.size, e.mtime});
        if (e.size == -1) ok = records_below(walk, e.node, p, depth + 1, most, out);
    }
    // Reached on failure too, and only after the recursion, which still uses the nodes.
    walk.release(entries);
    return ok;
}

} // namespace

bool all_records(FolderWalk &walk, std::vector<Record> &out, size_t most) {
    return records_below(walk, nullptr, "", 0, most, out);
}

} // namespace frontend
