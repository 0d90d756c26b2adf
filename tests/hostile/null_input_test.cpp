// SPDX-License-Identifier: MIT
// Every exported operation given null records and texts: the failure result, no
// crash, nothing written.
#include "support/sandbox.hpp"

using namespace testsupport;

namespace {

class NullInput : public SandboxTest {};

// The checks are EXPECT rather than ASSERT, so one wrong result still lets the later calls run. A
// crash in any call ends the test there.
TEST_F(NullInput, EveryOperation) {
    // Starts at a value that is not the expected one, so the later check for 0 proves that the
    // count was written and not just left alone.
    int n = 7;
    // Passed by address further down: a valid pointer to a null list is a separate case from a
    // null pointer.
    IsoImgInfo **list = nullptr;
    IsoImgConf *none = nullptr;
    EXPECT_EQ(nullptr, shell_string_encode(nullptr));
    // Returns nothing to compare, so coming back from the call is the check.
    LIB_Creat_Iso_Image_Xml_File(nullptr);
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Read_Content_Iso_Image_Conf(nullptr, 1, nullptr, nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Write_Content_Iso_Image_Conf(nullptr, 1, nullptr, nullptr));
    // Only the sign is checked here, so any negative code passes; the EXPECT_EQ lines pin the
    // exact code.
    EXPECT_LT(LIB_Get_Iso_image_Conf(nullptr, nullptr), 0);
    EXPECT_LT(LIB_Get_Iso_image_Conf(&none, nullptr), 0);
    EXPECT_LT(LIB_Get_Create_ISO_Img_Status(nullptr), 0);
    EXPECT_LT(LIB_Set_Create_ISO_Img_Status(nullptr, ISOPROFILE_STATUS_CREATING), 0);
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Is_Enough_Partition_Size1(nullptr, 1));
    EXPECT_EQ(ISOPROFILE_ERR_DESTINATION, LIB_Creat_ISO_Root(nullptr, "x", nullptr));
    EXPECT_LT(LIB_Save_Add_Iso_Image_Config(nullptr, nullptr), 0);
    EXPECT_LT(LIB_Save_Add_Iso_Image_Config(&none, nullptr), 0);
    EXPECT_LT(LIB_Save_Load_Iso_Image_Config(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Creat_ISO_Virtual_Path(nullptr, nullptr, 0));
    EXPECT_EQ(-1, LIB_Dump_Link_File_To_Path(nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Remove_Same_Name_File(nullptr));
    // Only the count pointer is valid: the call must report the failure and still set n, from 7 to
    // 0.
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Get_Total_File_Num(nullptr, &n, nullptr));
    EXPECT_EQ(0, n);
    EXPECT_EQ(-1, LIB_Get_Total_File_Num_Filter1(nullptr, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(0, LIB_Get_File_Size(nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Save_Iso_Image_Vpath(nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Load_Iso_Image_Vpath(nullptr, nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Save_Mdify_Iso_Image_Config(nullptr));
    EXPECT_EQ(nullptr, LIB_Get_Iso_Root_Path(nullptr));
    // Even on failure the result must be an empty string, not null: EXPECT_STREQ tells the two
    // apart. The caller owns the text and frees it.
    char *text = LIB_Get_Iso_Image_Option(nullptr, ISOPROFILE_OPTIONS_BUILD, nullptr);
    EXPECT_STREQ("", text);
    free(text);
    EXPECT_EQ(0u, LIB_Get_Iso_Image_Size(nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_NO_SPACE, LIB_Is_Enough_Partition_Size2(nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Create_ISO_Image(nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Get_Now_Struct_IsoImgInfo(nullptr));
    EXPECT_EQ(0, LIB_Check_ISO_Process_Exist(nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Get_Iso_Image_Percentage(nullptr, nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING, LIB_Clean_Tmp_Status(nullptr));
    EXPECT_EQ(0, LIB_Scan_Iso_Image_Profile_List(nullptr));
    EXPECT_EQ(ISOPROFILE_ERR_MISSING,
              LIB_Scan_Volume_Iso_Image_Profile_List(nullptr, nullptr, nullptr));
    LIB_Free_IsoImgInfo(nullptr, nullptr);
    // Here the list pointer is valid while the list and the count pointer are null.
    LIB_Free_IsoImgInfo(&list, nullptr);
    LIB_Process_Forget_To_Save_Conf(nullptr, nullptr);
    LIB_Del_Iso_Image_Profile(nullptr, nullptr, 0);
    LIB_Del_ALL_Iso_Image_Profile_List(nullptr, nullptr);
    LIB_Del_ALL_Iso_Image_Profile_List(&list, nullptr);
    // Holds for both calls given &list: neither may leave anything in it.
    EXPECT_EQ(nullptr, list);
    // Comes last so that it covers every call above.
    EXPECT_FALSE(exists("/tmp/upisorootpath"));
}

} // namespace
