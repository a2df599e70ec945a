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
#include "utilities/util/tool_command_line.h"

int main(int argc, char** argv) {
    util::ToolCommandLine line("qb_pack",
                               "usage: qb_pack IN.json OUT.qb\n"
                               "  enciphers a JSON data file with the data-file key setting",
                               {});
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    if (line.operands().size() != 2)
        return line.refuse("an input and an output file are needed");
    const char* in_file = line.operands()[0].c_str();
    const char* out_file = line.operands()[1].c_str();
    if (util::data_file_key().size() != 27) {
        std::fprintf(stderr,
                     "qb_pack: the data-file key is not set (VESTORILA_DATA_FILE_KEY or "
                     "data_file_key in vestorila.conf, 27 characters)\n");
        return 1;
    }
    std::ifstream in(in_file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "qb_pack: cannot read %s\n", in_file);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string compact;
    try {
        compact = util::Json::parse(text.str(), nullptr, true, false).dump();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qb_pack: %s is not JSON: %s\n", in_file, e.what());
        return 1;
    }
    if (util::write_encrypted_file(out_file, compact) != 0) {
        std::fprintf(stderr, "qb_pack: cannot write %s\n", out_file);
        return 1;
    }
    // Installed with the program: every user reads it.
    chmod(out_file, 0644);
    return 0;
}
