// skin_pack ARCHIVE FOLDER...: packs the skin folders (a later folder's file
// replaces an earlier one's of the same name) into the archive with the
// skin password of the settings ("skin_password" in vestorila.conf beside
// this program, or VESTORILA_SKIN_PASSWORD). Without the setting the archive
// is packed without a password, and says so.
#include <cstdio>
#include <string>
#include <vector>

#include "uikit/ui_skin_pack.h"
#include "utilities/util/program_config.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: skin_pack ARCHIVE FOLDER...\n");
        return 2;
    }
    std::string password = util::program_setting("skin_password").value_or("");
    if (password.empty()) {
        std::fprintf(stderr,
                     "skin_pack: the setting skin_password is not set; %s is packed without a "
                     "password\n",
                     argv[1]);
    }
    std::string error;
    std::vector<std::string> folders(argv + 2, argv + argc);
    if (!uikit::pack_skin_folders(folders, argv[1], password, &error)) {
        std::fprintf(stderr, "skin_pack: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
