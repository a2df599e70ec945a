// Enciphers a JSON data file into the ".qb" form with the data-file key
// setting ("data_file_key" in vestorila.conf beside this tool, or the
// environment variable VESTORILA_DATA_FILE_KEY).
//
//   qb_pack IN.json OUT.qb
//
// The text is checked to be one JSON document and written compact; the file
// is readable by every user (mode 0644).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "utilities/util/data_file.h"
#include "utilities/util/json.h"
#include "utilities/util/program_config.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qb_pack IN.json OUT.qb\n");
        return 2;
    }
    if (util::data_file_key().size() != 27) {
        std::fprintf(stderr,
                     "qb_pack: the data-file key is not set (VESTORILA_DATA_FILE_KEY or "
                     "data_file_key in vestorila.conf, 27 characters)\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "qb_pack: cannot read %s\n", argv[1]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string compact;
    try {
        compact = util::Json::parse(text.str(), nullptr, true, false).dump();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qb_pack: %s is not JSON: %s\n", argv[1], e.what());
        return 1;
    }
    if (util::write_encrypted_file(argv[2], compact) != 0) {
        std::fprintf(stderr, "qb_pack: cannot write %s\n", argv[2]);
        return 1;
    }
    // Installed with the program: every user reads it.
    chmod(argv[2], 0644);
    return 0;
}
