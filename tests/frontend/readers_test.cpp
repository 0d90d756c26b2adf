// SPDX-License-Identifier: MIT
// The image readers against images genisoimage makes here: each view's names
// (characters outside the BMP, 16-bit UDF names, names Joliet maps and cuts),
// a file of several extents, each entry's time, and the UDF entries genisoimage
// does not write itself (extended file entries, deleted entries), patched in.
#include "image_records.hpp"
#include "image_view.hpp"
#include "support/sandbox.hpp"
#include "udf_view.hpp"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using frontend::FolderWalk;
using frontend::View;
using testsupport::quote;
using testsupport::sh;
using testsupport::write_file;

const std::string kTree = "/tmp/tree", kImage = "/tmp/image.iso";

// genisoimage as a build runs it: Rock Ridge, Joliet with long names, UDF, UTF-8
// names.
const std::string kGenisoimage = "genisoimage -quiet -R -J -joliet-long -udf -input-charset UTF-8";

// The tree written by maker (options before the tree; the image on its
// standard output) to the image; with keep, only its first bytes, which hold the
// records (a maker cut off by the pipe's end fails, which is meant).
void make_image(const std::string &maker = kGenisoimage, const std::string &keep = "") {
    const std::string out =
        sh(maker + " " + quote(kTree) + " 2>/tmp/maker.err" +
           (keep.empty() ? " > " + quote(kImage) + "; echo $?"
                         : " | head -c " + keep + " > " + quote(kImage) + "; echo 0"));
    ASSERT_EQ("0\n", out) << testsupport::read_file("/tmp/maker.err");
}

// A folder of a walk by name -> size (-1 for folders).
std::map<std::string, long long> listing(FolderWalk &walk) {
    std::map<std::string, long long> out;
    std::vector<FolderWalk::Entry> entries;
    EXPECT_TRUE(walk.entries(nullptr, entries));
    for (const FolderWalk::Entry &e : entries)
        out[e.name] = e.size;
    walk.release(entries);
    return out;
}

// The walks under test, each made anew for the image.
struct Reader {
    const char *name;
    std::function<std::unique_ptr<FolderWalk>()> make;
};
const Reader kJoliet = {
    "Joliet records", [] { return std::make_unique<frontend::RecordWalk>(kImage, View::Joliet); }};
const Reader kIso9660 = {"ISO 9660 records", [] {
                             return std::make_unique<frontend::RecordWalk>(kImage, View::Iso9660);
                         }};
const Reader kUdfRecords = {"UDF records",
                            [] { return std::make_unique<frontend::UdfRecordWalk>(kImage); }};
const Reader kUdfread = {"libudfread", [] { return std::make_unique<frontend::UdfView>(kImage); }};
const Reader kRockRidge = {"libisofs Rock Ridge", [] {
                               return std::make_unique<frontend::ViewWalk>(kImage, View::RockRidge);
                           }};

class Readers : public testsupport::SandboxTest {
  protected:
    void SetUp() override {
        SandboxTest::SetUp();
        testsupport::make_dirs(kTree);
    }
};

// What each view shows of a name, as genisoimage writes it. Joliet and UDF take
// the same name: cut at the first character outside the BMP, * : ; ? \ mapped
// to _, cut to 103 UTF-16 units.
TEST_F(Readers, EachViewShowsTheNamesGenisoimageWrites) {
    struct Case {
        const char *on_disk, *joliet;
    };
    const std::string long_name = std::string(100, 'n') + "é.jpeg"; // 106 units
    const Case cases[] = {
        {"plain.txt", "plain.txt"},      {"été.txt", "été.txt"}, // UDF's 8-bit characters
        {"日本語.txt", "日本語.txt"},                            // UDF's 16-bit characters
        {"a\xf0\x9f\x98\x80z.txt", "a"},                         // outside the BMP
        {"q?x:y*.txt", "q_x_y_.txt"},    {long_name.c_str(), nullptr},
    };
    const std::string long_cut = std::string(100, 'n') + "é.j";
    for (const Case &c : cases)
        write_file(kTree + "/" + c.on_disk, c.on_disk);
    make_image();
    for (const Reader &r : {kJoliet, kUdfRecords, kUdfread, kRockRidge}) {
        SCOPED_TRACE(r.name);
        auto walk = r.make();
        ASSERT_TRUE(walk->readable());
        ASSERT_TRUE(walk->present());
        const auto names = listing(*walk);
        EXPECT_EQ(sizeof cases / sizeof cases[0], names.size());
        for (const Case &c : cases) {
            const std::string shown = r.name == kRockRidge.name ? c.on_disk
                                      : c.joliet                ? c.joliet
                                                                : long_cut;
            SCOPED_TRACE(c.on_disk);
            auto it = names.find(shown);
            ASSERT_NE(names.end(), it) << "not shown as " << shown;
            EXPECT_EQ(static_cast<long long>(strlen(c.on_disk)), it->second);
        }
    }
}

// A file of 4 GiB or more (sparse here), the image kept only up to its records.
// genisoimage records it whole in UDF only (-allow-limited-size: the others get
// its size modulo 4 GiB); a writer of several extents (xorriso, as genisoimage
// 1.1.11 writes none) records it whole in Joliet and ISO 9660 too, one entry of
// the extents' sum.
TEST_F(Readers, AFileOfFourGibibytesOrMoreIsOneEntry) {
    const long long size = (5ll << 30) + 12345, modulo = size % (1ll << 32);
    write_file(kTree + "/big.bin", "");
    ASSERT_EQ(0, truncate((kTree + "/big.bin").c_str(), size));
    write_file(kTree + "/after.txt", "after");
    struct Case {
        std::string maker;
        std::vector<std::pair<Reader, long long>> seen;
    };
    const Case cases[] = {
        {kGenisoimage + " -allow-limited-size",
         {{kJoliet, modulo}, {kIso9660, modulo}, {kUdfRecords, size}, {kUdfread, size}}},
        {"xorriso -as mkisofs -quiet -iso-level 3 -R -J -joliet-long -o -",
         {{kJoliet, size}, {kIso9660, size}, {kRockRidge, size}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maker);
        make_image(c.maker, "4M");
        for (const auto &r : c.seen) {
            SCOPED_TRACE(r.first.name);
            auto walk = r.first.make();
            const bool upper = r.first.name == kIso9660.name;
            const auto names = listing(*walk);
            ASSERT_EQ(2u, names.size());
            EXPECT_EQ(r.second, names.at(upper ? "BIG.BIN" : "big.bin"));
            EXPECT_EQ(5ll, names.at(upper ? "AFTER.TXT" : "after.txt"));
        }
    }
}

// Every view records a file's time to the second: the names probe tells its
// entries apart by it.
TEST_F(Readers, EachEntryCarriesItsModificationTime) {
    write_file(kTree + "/a", "");
    testsupport::make_dirs(kTree + "/d");
    write_file(kTree + "/d/b", "");
    testsupport::set_mtime(kTree + "/a", 946684800 + 7);
    testsupport::set_mtime(kTree + "/d/b", 946684800 + 123456);
    make_image();
    for (const Reader &r : {kJoliet, kIso9660, kUdfRecords, kRockRidge}) {
        SCOPED_TRACE(r.name);
        auto walk = r.make();
        std::vector<frontend::Record> records;
        ASSERT_TRUE(frontend::all_records(*walk, records, 100));
        std::map<std::string, long long> when;
        for (const frontend::Record &rec : records)
            when[rec.path] = rec.mtime;
        const bool upper = r.name == kIso9660.name;
        EXPECT_EQ(946684800 + 7, when[upper ? "/A" : "/a"]);
        EXPECT_EQ(946684800 + 123456, when[upper ? "/D/B" : "/d/b"]);
    }
}

// A folder whose record leads back to the root (a damaged image): the walk
// ends, refused, instead of going round.
TEST_F(Readers, AFolderHoldingItselfEndsTheWalk) {
    testsupport::make_dirs(kTree + "/d");
    write_file(kTree + "/d/f", "f");
    make_image();
    std::string bytes = testsupport::read_file(kImage);
    const int fd = open(kImage.c_str(), O_RDONLY | O_CLOEXEC);
    frontend::BlockWindows blocks(fd);
    const frontend::Descriptors d = frontend::scan_descriptors(blocks);
    ASSERT_TRUE(d.joliet);
    // The Joliet root's record of "d": its extent becomes the root's own.
    const std::string name("\0d", 2);
    const size_t root = static_cast<size_t>(d.joliet_root.lba) * 2048;
    const size_t at = bytes.find(name, root);
    ASSERT_LT(at, root + 2048);
    unsigned char *r = reinterpret_cast<unsigned char *>(&bytes[at - 33]);
    for (int i = 0; i < 4; ++i) {
        r[2 + i] = static_cast<unsigned char>(d.joliet_root.lba >> (8 * i));
        r[9 - i] = static_cast<unsigned char>(d.joliet_root.lba >> (8 * i));
    }
    write_file(kImage, bytes);
    frontend::RecordWalk walk(kImage, View::Joliet);
    std::vector<frontend::Record> records;
    EXPECT_FALSE(frontend::all_records(walk, records, 100));
    EXPECT_GE(100u, records.size());
}

// ---- UDF entries patched into genisoimage's image ----

uint16_t crc_itu(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int k = 0; k < 8; ++k)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// A descriptor's tag made whole again: its CRC over crc_length bytes after the
// tag, and its checksum.
void seal(unsigned char *d, size_t crc_length) {
    d[10] = static_cast<unsigned char>(crc_length);
    d[11] = static_cast<unsigned char>(crc_length >> 8);
    const uint16_t crc = crc_itu(d + 16, crc_length);
    d[8] = static_cast<unsigned char>(crc);
    d[9] = static_cast<unsigned char>(crc >> 8);
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum += d[i];
    d[4] = static_cast<unsigned char>(sum);
}

struct ImageBytes {
    std::string bytes = testsupport::read_file(kImage);
    unsigned char *at(size_t i) { return reinterpret_cast<unsigned char *>(&bytes[i]); }
    void save() { write_file(kImage, bytes); }
    // The file identifier descriptor of a root entry named name (8-bit characters).
    size_t fid_of(const std::string &name) {
        const std::string fi = std::string(1, '\x08') + name;
        for (size_t at = bytes.find(fi); at != std::string::npos; at = bytes.find(fi, at + 1))
            if (at >= 38 && frontend::le16(this->at(at - 38)) == 257 &&
                this->at(at - 38)[19] == fi.size())
                return at - 38;
        ADD_FAILURE() << "no file identifier for " << name;
        return 0;
    }
    // The block of the file entry a file identifier points at.
    size_t entry_of(size_t fid) {
        const uint32_t icb = frontend::le32(at(fid + 24));
        for (size_t b = 0; b + 2048 <= bytes.size(); b += 2048)
            if (frontend::le16(at(b)) == 261 && frontend::le32(at(b + 12)) == icb) return b;
        ADD_FAILURE() << "no file entry at " << icb;
        return 0;
    }
};

// A file entry rewritten as the extended file entry (tag 266) other writers use:
// 40 bytes more before its extended attributes and allocation descriptors.
void make_extended(ImageBytes &img, size_t fe) {
    unsigned char old[2048], *e = img.at(fe);
    memcpy(old, e, sizeof old);
    memset(e + 56, 0, 2048 - 56);
    memcpy(e + 56, old + 56, 8);    // information length
    memcpy(e + 64, old + 56, 8);    // object size
    memcpy(e + 72, old + 64, 8);    // blocks recorded
    memcpy(e + 80, old + 72, 12);   // access time
    memcpy(e + 92, old + 84, 12);   // modification time
    memcpy(e + 104, old + 84, 12);  // creation time
    memcpy(e + 116, old + 96, 12);  // attribute time
    memcpy(e + 128, old + 108, 4);  // checkpoint
    memcpy(e + 136, old + 112, 16); // extended attribute ICB
    memcpy(e + 168, old + 128, 32); // implementation
    memcpy(e + 200, old + 160, 16); // unique id, L_EA, L_AD
    const uint32_t tail = frontend::le32(old + 168) + frontend::le32(old + 172);
    memcpy(e + 216, old + 176, tail);
    e[0] = 266 & 0xff;
    e[1] = 266 >> 8;
    seal(e, 216 + tail - 16);
}

TEST_F(Readers, UdfReadersTakeExtendedEntriesAndLeaveDeletedOnesOut) {
    write_file(kTree + "/extended.txt", "twelve bytes");
    write_file(kTree + "/deleted.txt", "gone");
    write_file(kTree + "/kept.txt", "kept");
    testsupport::set_mtime(kTree + "/extended.txt", 946684800 + 42);
    make_image();
    ImageBytes img;
    make_extended(img, img.entry_of(img.fid_of("extended.txt")));
    const size_t fid = img.fid_of("deleted.txt");
    img.at(fid)[18] |= 4; // deleted
    seal(img.at(fid), frontend::le16(img.at(fid + 10)));
    img.save();
    // The names probe's reader; libudfread reads the extended entry too, but lists
    // a deleted one as any other (genisoimage, whose images verify reads, writes none).
    const std::map<std::string, long long> expected = {{"extended.txt", 12}, {"kept.txt", 4}};
    frontend::UdfRecordWalk ours(kImage);
    EXPECT_EQ(expected, listing(ours));
    frontend::UdfView udfread(kImage);
    const auto by_udfread = listing(udfread);
    ASSERT_EQ(1u, by_udfread.count("extended.txt"));
    EXPECT_EQ(12, by_udfread.at("extended.txt"));
    frontend::UdfRecordWalk walk(kImage);
    std::vector<frontend::Record> records;
    ASSERT_TRUE(frontend::all_records(walk, records, 100));
    for (const frontend::Record &rec : records)
        if (rec.path == "/extended.txt") {
            EXPECT_EQ(946684800 + 42, rec.mtime);
        }
}

// libudfread reads the contents of a UDF file, which verify compares with its
// source: the same bytes are the same, others not, a longer source not.
TEST_F(Readers, UdfContentsCompareWithTheSource) {
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content += static_cast<char>('a' + i % 23);
    write_file(kTree + "/f.bin", content);
    make_image();
    frontend::UdfView udf(kImage);
    std::vector<FolderWalk::Entry> entries;
    ASSERT_TRUE(udf.entries(nullptr, entries));
    ASSERT_EQ(1u, entries.size());
    char a[4096], b[4096];
    for (const std::string &source :
         {content, content.substr(0, 1000) + "X" + content.substr(1001), content + "more"}) {
        write_file("/tmp/source", source);
        const int fd = open("/tmp/source", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(source == content, udf.same_content(entries[0].node, fd, a, b, sizeof a));
        close(fd);
    }
    udf.release(entries);
}

// What no reader can read: a file that is no image, an image cut inside its UDF
// descriptors (a view present but not readable).
TEST_F(Readers, DamageIsToldFromAViewTheImageLacks) {
    write_file(kImage, std::string(600 * 1024, 'x'));
    for (const Reader &r : {kJoliet, kIso9660, kUdfRecords, kUdfread}) {
        SCOPED_TRACE(r.name);
        EXPECT_FALSE(r.make()->present());
    }
    write_file(kTree + "/a", "a");
    make_image();
    ImageBytes img;
    img.bytes.resize(257 * 2048); // the UDF anchor, and nothing it points at
    img.save();
    // What is wrong is the front end's to say: nothing on the standard error.
    fflush(stderr);
    const int saved = dup(2), err = open("/tmp/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(2, dup2(err, 2));
    for (const Reader &r : {kUdfRecords, kUdfread}) {
        SCOPED_TRACE(r.name);
        auto walk = r.make();
        EXPECT_TRUE(walk->present());
        EXPECT_FALSE(walk->readable());
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(err);
    EXPECT_EQ("", testsupport::read_file("/tmp/stderr"));
}

} // namespace
