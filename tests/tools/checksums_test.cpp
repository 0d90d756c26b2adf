// SPDX-License-Identifier: MIT
// The checksum list an image carries: made from the sources, read by sha256sum
// over the files a third-party reader (xorriso) extracts, and a copy checked
// with verify --image or --disc without the profile.
#include "cli_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

namespace {

class Checksums : public Cli {
  protected:
    void SetUp() override {
        Cli::SetUp();
        write_file(vol + "/Photos/marker.txt", "MARKER-" + std::string(5000, 'm'));
        write_file(vol + "/Photos/back\\slash.txt", "b");
        write_file(vol + "/Photos/new\nline.txt", "n");
    }
    const std::string image = vol + "/out dir/Sums.iso";
    // The image's files as xorriso extracts them into folder (made fresh).
    void extract(const std::string &from, const std::string &folder) {
        int st = 0;
        sh("rm -rf " + quote(folder) + " && xorriso -osirrox on -indev " + quote(from) +
               " -extract / " + quote(folder) + " >/dev/null 2>&1",
           &st);
        ASSERT_EQ(0, st) << "xorriso could not extract " << from;
        sh("chmod -R u+w " + quote(folder));
    }
};

TEST_F(Checksums, TheListIsReadBySha256sumAndADamagedCopyIsNamed) {
    saved_profile("Sums");
    ToolRun b = tool("build Sums --checksums --wait");
    ASSERT_EQ(0, b.status) << b.err;
    EXPECT_EQ(std::string::npos, b.out.find("checksums")) << "on the error stream only: " << b.out;

    // Any Linux machine: the files extracted by another reader, checked by sha256sum alone.
    extract(image, "/tmp/x");
    const std::string list = read_file("/tmp/x/SHA256SUMS");
    EXPECT_NE(std::string::npos, list.find("  Photos/marker.txt\n")) << list;
    EXPECT_NE(std::string::npos, list.find("  Photos/back\\\\slash.txt\n")) << list;
    EXPECT_NE(std::string::npos, list.find("  Photos/new\\nline.txt\n")) << list;
    int st = 0;
    const std::string out = sh("cd /tmp/x && sha256sum -c SHA256SUMS 2>&1", &st);
    EXPECT_EQ(0, st) << out;
    EXPECT_NE(std::string::npos, out.find("Photos/sub/caf\xc3\xa9.txt: OK")) << out;

    ToolRun v = tool("verify --image " + quote(image));
    EXPECT_EQ(0, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("5 files match their checksums")) << v.out;
    v = tool("verify Sums");
    EXPECT_EQ(0, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("checked against the image's SHA256SUMS")) << v.out;
    v = tool("verify --disc /tmp/x");
    EXPECT_EQ(0, v.status) << v.out << v.err;

    // A copy elsewhere with one byte of a file's data changed.
    const std::string copy = vol + "/copy of Sums.iso";
    ASSERT_EQ(0, system(("cp " + quote(image) + " " + quote(copy)).c_str()));
    const std::string bytes = read_file(copy);
    const size_t at = bytes.find("MARKER-mmm");
    ASSERT_NE(std::string::npos, at);
    const int fd = open(copy.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(1, pwrite(fd, "X", 1, static_cast<off_t>(at + 9)));
    close(fd);
    v = tool("verify --image " + quote(copy));
    EXPECT_EQ(10, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("error: Photos/marker.txt: its content differs"))
        << v.out;
    EXPECT_EQ(std::string::npos, v.out.find("a b.jpg")) << "only the damaged file: " << v.out;

    // A disc's copy of a file changed, and one gone.
    write_file("/tmp/x/Photos/a b.jpg", "aaab");
    unlink("/tmp/x/Photos/new\nline.txt");
    v = tool("verify --disc /tmp/x");
    EXPECT_EQ(10, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.out.find("error: Photos/a b.jpg: its content differs")) << v.out;
    // The name's line feed shown as its symbol: one finding, one line.
    EXPECT_NE(std::string::npos, v.out.find("error: Photos/new\xe2\x90\x8aline.txt: listed"))
        << v.out;

    // An image built without the list says so.
    ASSERT_EQ(0, tool("build Sums --wait -q").status);
    v = tool("verify --image " + quote(image));
    EXPECT_EQ(8, v.status) << v.out << v.err;
    EXPECT_NE(std::string::npos, v.err.find("holds no SHA256SUMS")) << v.err;
}

TEST_F(Checksums, TheSettingIsKeptAndCopiedAndAChangedSourceFailsTheBuild) {
    saved_profile("Sums");
    ASSERT_EQ(0, tool("set Sums --checksums").status);
    ASSERT_EQ(0, tool("copy Sums Copy -q").status);
    EXPECT_TRUE(exists(profile_dir_of("Copy") + "/Copy.checksums")) << "the copy keeps the setting";
    ASSERT_EQ(0, tool("build Copy --wait -q").status);
    extract(vol + "/out dir/Copy.iso", "/tmp/c");
    EXPECT_TRUE(exists("/tmp/c/SHA256SUMS"));

    // A source written after its checksum, before genisoimage reads it (held until
    // then), with its size kept: the check of the sources after genisoimage sees it.
    gated_genisoimage(getenv("PATH"));
    sh("(PATH=/tmp/fakebin:$PATH " + std::string(ISOPROFILE_CLI) +
       " build Sums --wait -q 2>/tmp/build.err; echo $? >/tmp/rc; mv /tmp/rc /tmp/build.rc)"
       " </dev/null >/dev/null 2>&1 &");
    const std::string list = profile_dir_of("Sums") + "/Sums.tmp/Sums/SHA256SUMS";
    ASSERT_TRUE(wait_until([&] {
        return exists(list) && tool("status Sums").out.find("building") != std::string::npos;
    })) << "the build holds its list and runs";
    write_file(vol + "/Photos/marker.txt", "MARKER-" + std::string(5000, 'w'));
    write_file("/tmp/fakebin/go", "");
    ASSERT_TRUE(wait_until([] { return exists("/tmp/build.rc"); }));
    EXPECT_EQ("7\n", read_file("/tmp/build.rc")) << read_file("/tmp/build.err");
    const std::string err = read_file("/tmp/build.err");
    EXPECT_NE(std::string::npos,
              err.find("Photos/marker.txt: its source " + vol +
                       "/Photos/marker.txt was written to after the build started"))
        << err;
}

} // namespace
