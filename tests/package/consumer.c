/* SPDX-License-Identifier: MIT */
/* A program built against the installed package. */
#include <isoprofile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    char *e = shell_string_encode("a b");
    int ok = e && strcmp(e, "a\\ b") == 0 && LIB_ISO_Image_Num_2_Limit_Size(1) == 650000;
    printf("%s %d.%d\n", ok ? "ok" : "wrong", ISOPROFILE_VERSION_MAJOR, ISOPROFILE_VERSION_MINOR);
    free(e);
    return ok ? 0 : 1;
}
